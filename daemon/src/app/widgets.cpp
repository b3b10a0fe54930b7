/*
 * Immediate-mode widgets: each call lays out, takes input and draws within the current frame, so
 * both need a current ImGui window. The button is built from ImGui's internal item calls, while
 * the text field leaves editing to ImGui's input and paints text, cursor and outline over it. Both
 * append their label or id and their rectangle to an optional Probe, which can then be searched by
 * label. The macro has to come before the ImGui headers, since it enables the ImVec2 arithmetic
 * used here.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "app/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "app/style.hpp"

namespace tessarel::app {

// nth counts from zero and drops only on a label match, as && skips the decrement otherwise; nth =
// 1 gives the second match. The pointer refers into `items`, so adding another item may invalidate
// it.
const ProbeItem* Probe::find(const std::string& label, std::size_t nth) const {
  for (const auto& item : items) {
    if (item.label == label && nth-- == 0) return &item;
  }
  return nullptr;
}

namespace {

void record(Probe* probe, const char* label, const ImRect& bb) {
  if (probe != nullptr) probe->items.push_back({label, bb.Min, bb.Max});
}

// A wastebasket: lid with handle over a tapered can with two ribs.
void draw_wastebasket(ImDrawList* dl, const ImRect& area, ImU32 color, float thickness) {
  // The shape is given in a unit square, scaled to the shorter side and centred; flooring the
  // origin keeps it on whole pixels.
  const float s = std::min(area.GetWidth(), area.GetHeight());
  const ImVec2 o(std::floor(area.GetCenter().x - s * 0.5f), std::floor(area.GetCenter().y - s * 0.5f));
  auto p = [&](float x, float y) { return ImVec2(o.x + x * s, o.y + y * s); };
  dl->AddRect(p(0.38f, 0.06f), p(0.62f, 0.18f), color, 1.0f, 0, thickness);
  dl->AddLine(p(0.12f, 0.20f), p(0.88f, 0.20f), color, thickness * 1.3f);
  dl->AddQuad(p(0.22f, 0.30f), p(0.78f, 0.30f), p(0.70f, 0.96f), p(0.30f, 0.96f), color, thickness);
  dl->AddLine(p(0.42f, 0.40f), p(0.44f, 0.86f), color, thickness);
  dl->AddLine(p(0.58f, 0.40f), p(0.56f, 0.86f), color, thickness);
}

// Counts the bytes that are not continuation bytes, so C3 A9 counts once. Nothing is validated.
std::size_t count_code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// Byte offset of the `n`-th code point.
std::size_t code_point_offset(std::string_view text, int n) {
  // For bytes 61 C3 A9 62 and n = 2 the result is 3, the start of the third character. An n at or
  // past the character count gives text.size(), which is the cursor position after the last
  // character.
  std::size_t i = 0;
  for (int seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n) return i;
  }
  return text.size();
}

}  // namespace

bool styled_button(const char* label, Probe* probe, ButtonIcon icon) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiID id = window->GetID(label);
  const float font_size = ImGui::GetFontSize();
  // Passing true leaves out any part of the label after ##, which then only serves the id. An icon
  // takes a square of the font size instead.
  const ImVec2 label_size =
      icon == ButtonIcon::None ? ImGui::CalcTextSize(label, nullptr, true) : ImVec2(font_size, font_size);
  const ImVec2 size(label_size.x + style.FramePadding.x * 2, label_size.y + style.FramePadding.y * 2);
  // Taken before ItemSize, which moves the layout cursor on.
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + size);
  ImGui::ItemSize(size, style.FramePadding.y);
  // A clipped button ends here: its space is already reserved, but it is neither recorded nor
  // drawn.
  if (!ImGui::ItemAdd(bb, id)) return false;
  record(probe, label, bb);

  bool hovered = false;
  bool held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  // Held alone is not enough for the active look: dragging off the button with the mouse down
  // shows it at rest again.
  const WidgetVisuals& v = (held && hovered) ? ACTIVE_VISUALS : hovered ? HOVERED_VISUALS : INACTIVE_VISUALS;

  ImDrawList* dl = window->DrawList;
  ImGui::RenderNavHighlight(bb, id);
  dl->AddRectFilled(bb.Min, bb.Max, v.weak_bg_fill.u32(), v.rounding);
  if (v.frame_width > 0.0f) dl->AddRect(bb.Min, bb.Max, v.frame_color.u32(), v.rounding, 0, v.frame_width);

  const ImRect inner(bb.Min + style.FramePadding, bb.Max - style.FramePadding);
  if (icon == ButtonIcon::Wastebasket) {
    draw_wastebasket(dl, inner, v.fg_color.u32(), std::max(1.2f, v.fg_width));
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, v.fg_color.vec4());
    ImGui::RenderTextClipped(inner.Min, inner.Max, label, nullptr, &label_size, style.ButtonTextAlign, &bb);
    ImGui::PopStyleColor();
  }
  return pressed;
}

void text_field(const char* id, const char* hint, std::string* text, ImVec2 size, bool password, Probe* probe) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float font_size = ImGui::GetFontSize();
  ImFont* font = ImGui::GetFont();
  // Splits the spare height evenly so that ImGui's frame comes out size.y high: 30 with a font of
  // 14 gives 8 above and below. A height below the font size is clamped to no padding.
  const ImVec2 padding(style.FramePadding.x, std::max(0.0f, (size.y - font_size) * 0.5f));

  // ImGui draws the text and the cursor in one colour of width 1: let it
  // draw neither, and draw both here in their own colours.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
  // The hint stays visible, because ImGui draws it in its separate disabled-text colour.
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));
  ImGui::SetNextItemWidth(size.x);
  ImGui::InputTextWithHint(id, hint, text, password ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  // These queries refer to the last submitted item, so they must follow the input before anything
  // else is submitted.
  const ImRect frame(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const ImGuiID item = ImGui::GetItemID();
  const bool active = ImGui::IsItemActive();
  const bool hovered = ImGui::IsItemHovered();
  record(probe, id, frame);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImGuiInputTextState* state = active ? ImGui::GetInputTextState(item) : nullptr;
  // Follows ImGui's own horizontal scroll while editing; without it, long text would drift away
  // from where clicks place the cursor. An inactive field shows its start.
  const float scroll_x = state != nullptr ? state->ScrollX : 0.0f;
  const ImVec2 text_pos = frame.Min + padding - ImVec2(scroll_x, 0.0f);
  // One asterisk per character, not per byte, keeps the cursor index below valid for the masked
  // text too.
  const std::string shown = password ? std::string(count_code_points(*text), '*') : *text;
  const ImVec4 clip(frame.Min.x, frame.Min.y, frame.Max.x, frame.Max.y);
  if (!shown.empty()) dl->AddText(font, font_size, text_pos, WIDGET_TEXT.u32(), shown.c_str(), nullptr, 0.0f, &clip);

  if (state != nullptr) {
    // Blinks 0.5 s on, 0.5 s off; typing restarts the phase.
    const bool visible = state->CursorAnim <= 0.0f || std::fmod(state->CursorAnim, 1.0f) < 0.5f;
    // The cursor is treated as a character index, while measuring the text before it needs a byte
    // offset.
    const std::size_t end = code_point_offset(shown, state->Stb.cursor);
    const float x = std::floor(text_pos.x + font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, shown.c_str(),
                                                                 shown.c_str() + end).x);
    ImRect cursor(x, text_pos.y + 0.5f, x + TEXT_CURSOR_WIDTH, text_pos.y + font_size - 1.5f);
    cursor.ClipWith(frame);
    // Clipping can leave an inverted rectangle when the cursor lies outside the frame, hence the
    // width test.
    if (visible && cursor.GetWidth() > 0.0f) dl->AddRectFilled(cursor.Min, cursor.Max, TEXT_CURSOR.u32());
  }

  // Outline: the selection stroke while focused, the hovered frame stroke
  // under the pointer, none at rest.
  if (active) {
    dl->AddRect(frame.Min, frame.Max, WARNING_COLOR.u32(), INACTIVE_VISUALS.rounding, 0, 1.0f);
  } else if (hovered) {
    dl->AddRect(frame.Min, frame.Max, HOVERED_VISUALS.frame_color.u32(), HOVERED_VISUALS.rounding, 0,
                HOVERED_VISUALS.frame_width);
  }
}

}  // namespace tessarel::app
