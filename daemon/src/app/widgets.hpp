#pragma once
// Widgets drawn with the window's own per-state visuals where ImGui's style
// has a single knob: buttons whose label colour, outline and corners follow
// hovered and pressed, and text fields with their own text, outline and
// cursor.

#include <string>
#include <vector>

#include <imgui.h>

namespace tessarel::app {

// Every interactive item a frame laid out, for looking at a frame from
// outside (the tests click through it).
struct ProbeItem {
  std::string label;
  ImVec2 min;
  ImVec2 max;
};
struct Probe {
  std::vector<ProbeItem> items;
  const ProbeItem* find(const std::string& label, std::size_t nth = 0) const;
};

enum class ButtonIcon { None, Wastebasket };

// A button labelled `label`; with an icon, the icon is drawn in place of the
// label's text (the label still names the item).
bool styled_button(const char* label, Probe* probe, ButtonIcon icon = ButtonIcon::None);

// A single-line text field of exactly `size`, bound to `text`.
void text_field(const char* id, const char* hint, std::string* text, ImVec2 size, bool password, Probe* probe);

}  // namespace tessarel::app
