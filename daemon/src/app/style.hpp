#pragma once
// The window's look: colours, the five text roles and the dark style.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <imgui.h>

#include "app/app_state.hpp"

namespace tessarel::app {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  constexpr ImU32 u32() const { return IM_COL32(r, g, b, a); }
  ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
};

inline constexpr Rgb ACCENT_COLOR{0, 229, 199};
inline constexpr Rgb WARNING_COLOR{255, 45, 149};
inline constexpr Rgb CONNECTING_COLOR{255, 255, 0};
inline constexpr Rgb OFFLINE_COLOR{160, 160, 160};

// Dark visuals.
inline constexpr Rgb PANEL_FILL{15, 18, 28};
inline constexpr Rgb WINDOW_FILL{20, 24, 38};
inline constexpr Rgb EXTREME_BG{10, 12, 20};
inline constexpr Rgb FAINT_BG{24, 28, 44};
inline constexpr Rgb LABEL_TEXT{140, 140, 140};    // non-interactive foreground
inline constexpr Rgb WIDGET_TEXT{220, 226, 240};   // interactive widgets at rest
inline constexpr Rgb HOVERED_BG{30, 36, 58};
inline constexpr Rgb ACTIVE_BG{0, 150, 130};
inline constexpr Rgb TEXT_CURSOR{192, 222, 255};
inline constexpr float TEXT_CURSOR_WIDTH = 2.0f;

// One interaction state of a widget: fills, outline, text and marks, corners.
struct WidgetVisuals {
  Rgb bg_fill;
  Rgb weak_bg_fill;
  float frame_width;
  Rgb frame_color;
  float fg_width;
  Rgb fg_color;
  float rounding;
};

inline constexpr WidgetVisuals NONINTERACTIVE_VISUALS{{27, 27, 27}, {27, 27, 27}, 1.0f, {60, 60, 60}, 1.0f, LABEL_TEXT, 2.0f};
inline constexpr WidgetVisuals INACTIVE_VISUALS{{60, 60, 60}, {60, 60, 60}, 0.0f, {60, 60, 60}, 1.0f, WIDGET_TEXT, 2.0f};
inline constexpr WidgetVisuals HOVERED_VISUALS{HOVERED_BG, {70, 70, 70}, 1.0f, {150, 150, 150}, 1.5f, ACCENT_COLOR, 3.0f};
inline constexpr WidgetVisuals ACTIVE_VISUALS{ACTIVE_BG, {55, 55, 55}, 1.0f, {255, 255, 255}, 2.0f, {0, 0, 0}, 2.0f};

// Text role sizes, in points.
inline constexpr float SMALL_SIZE = 13.0f;
inline constexpr float BODY_SIZE = 16.0f;
inline constexpr float MONOSPACE_SIZE = 14.0f;
inline constexpr float BUTTON_SIZE = 16.0f;
inline constexpr float HEADING_SIZE = 24.0f;

// The first of `candidates` that exists as a file.
std::optional<std::string> find_font_file(std::span<const char* const> candidates);

// Loads the fonts of the five roles into `atlas` (body first, so it is the
// default font). Falls back to the atlas's built-in font where no system
// font is found.
TextStyles load_text_styles(ImFontAtlas& atlas);

// The dark style with the window's colours worked in.
void apply_window_style(ImGuiStyle& style);

// Both of the above, on the current context.
TextStyles install_window_style();

}  // namespace tessarel::app
