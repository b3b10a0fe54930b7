/*
 * Picks system fonts from fixed path lists, loads them into an ImGui atlas, and overwrites an
 * ImGuiStyle with the colours and sizes declared in the header. install_window_style joins the two
 * halves: it hands the context's atlas to load_text_styles, makes the body font the default, then
 * restyles the context. It therefore needs a current ImGui context, while the functions it calls
 * work on whatever atlas or style they are given. A font that cannot be found costs only looks, as
 * each role still gets a font.
 */
#include "app/style.hpp"

#include <array>
#include <filesystem>

namespace tessarel::app {

namespace {

// Linux distributions' usual places first, then Windows.
constexpr std::array<const char*, 7> PROPORTIONAL_FONTS = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    "/usr/local/share/fonts/DejaVuSans.ttf",
    "C:\\Windows\\Fonts\\DejaVuSans.ttf",
    "C:\\Windows\\Fonts\\segoeui.ttf",
};
constexpr std::array<const char*, 7> MONOSPACE_FONTS = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/TTF/DejaVuSansMono.ttf",
    "/usr/share/fonts/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/dejavu-sans-mono-fonts/DejaVuSansMono.ttf",
    "/usr/local/share/fonts/DejaVuSansMono.ttf",
    "C:\\Windows\\Fonts\\DejaVuSansMono.ttf",
    "C:\\Windows\\Fonts\\consola.ttf",
};

// Latin, Latin-1, Latin Extended-A and General Punctuation (U+2014, U+2026).
// ImWchar is 16 bits in this ImGui build, so nothing above U+FFFF can be a
// glyph; the remove button draws its icon instead.
constexpr ImWchar GLYPH_RANGES[] = {0x0020, 0x017F, 0x2000, 0x206F, 0};

// A missing path and a file that fails to load both end at the built-in font. The atlas keeps the
// pointer to GLYPH_RANGES, not a copy, so that table must have static lifetime.
ImFont* load_font(ImFontAtlas& atlas, const std::optional<std::string>& file, float size) {
  ImFontConfig config;
  // The built-in font takes its size from here; left at zero it would come out at ImGui's own
  // default size instead of the role's.
  config.SizePixels = size;
  if (file) {
    if (ImFont* font = atlas.AddFontFromFileTTF(file->c_str(), size, &config, GLYPH_RANGES)) return font;
  }
  return atlas.AddFontDefault(&config);
}

}  // namespace

std::optional<std::string> find_font_file(std::span<const char* const> candidates) {
  for (const char* path : candidates) {
    // With an error code, a path that cannot be examined counts as absent and the search goes on;
    // the other overload would throw.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return std::string(path);
  }
  return std::nullopt;
}

TextStyles load_text_styles(ImFontAtlas& atlas) {
  // Each family is looked up once, so its roles share one file. If only the monospace file is
  // missing, only that role falls back.
  const auto proportional = find_font_file(PROPORTIONAL_FONTS);
  const auto monospace = find_font_file(MONOSPACE_FONTS);
  TextStyles styles;
  styles.body = load_font(atlas, proportional, BODY_SIZE);
  // Buttons share the body's pointer, so another font for the body changes them too.
  styles.button = styles.body;  // same size and family
  styles.small = load_font(atlas, proportional, SMALL_SIZE);
  styles.monospace = load_font(atlas, monospace, MONOSPACE_SIZE);
  styles.heading = load_font(atlas, proportional, HEADING_SIZE);
  return styles;
}

void apply_window_style(ImGuiStyle& style) {
  // Starting from defaults makes repeated calls give the same result, and the dark palette then
  // fills every colour not set below. Any earlier scaling of the style is lost, so scale after
  // this call.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;

  c[ImGuiCol_Text] = LABEL_TEXT.vec4();
  c[ImGuiCol_TextDisabled] = Rgb{100, 100, 100}.vec4();  // hint texts
  c[ImGuiCol_WindowBg] = PANEL_FILL.vec4();
  // Alpha 0 lets the panel's fill show through child regions.
  c[ImGuiCol_ChildBg] = Rgb{0, 0, 0, 0}.vec4();
  c[ImGuiCol_PopupBg] = WINDOW_FILL.vec4();
  c[ImGuiCol_Border] = ACCENT_COLOR.vec4();
  c[ImGuiCol_BorderShadow] = Rgb{0, 0, 0, 0}.vec4();

  // Text fields stand apart on the extreme background in every state.
  c[ImGuiCol_FrameBg] = EXTREME_BG.vec4();
  c[ImGuiCol_FrameBgHovered] = EXTREME_BG.vec4();
  c[ImGuiCol_FrameBgActive] = EXTREME_BG.vec4();

  c[ImGuiCol_TitleBg] = WINDOW_FILL.vec4();
  c[ImGuiCol_TitleBgActive] = WINDOW_FILL.vec4();
  c[ImGuiCol_TitleBgCollapsed] = WINDOW_FILL.vec4();
  c[ImGuiCol_MenuBarBg] = WINDOW_FILL.vec4();

  c[ImGuiCol_ScrollbarBg] = EXTREME_BG.vec4();
  c[ImGuiCol_ScrollbarGrab] = INACTIVE_VISUALS.bg_fill.vec4();
  c[ImGuiCol_ScrollbarGrabHovered] = HOVERED_VISUALS.bg_fill.vec4();
  c[ImGuiCol_ScrollbarGrabActive] = ACTIVE_VISUALS.bg_fill.vec4();

  c[ImGuiCol_CheckMark] = WIDGET_TEXT.vec4();
  c[ImGuiCol_SliderGrab] = INACTIVE_VISUALS.bg_fill.vec4();
  c[ImGuiCol_SliderGrabActive] = ACTIVE_VISUALS.bg_fill.vec4();

  // Buttons have an optional background: the weak fills.
  c[ImGuiCol_Button] = INACTIVE_VISUALS.weak_bg_fill.vec4();
  c[ImGuiCol_ButtonHovered] = HOVERED_VISUALS.weak_bg_fill.vec4();
  c[ImGuiCol_ButtonActive] = ACTIVE_VISUALS.weak_bg_fill.vec4();
  c[ImGuiCol_Header] = INACTIVE_VISUALS.weak_bg_fill.vec4();
  c[ImGuiCol_HeaderHovered] = HOVERED_VISUALS.weak_bg_fill.vec4();
  c[ImGuiCol_HeaderActive] = ACTIVE_VISUALS.weak_bg_fill.vec4();

  c[ImGuiCol_Separator] = NONINTERACTIVE_VISUALS.frame_color.vec4();
  c[ImGuiCol_SeparatorHovered] = HOVERED_VISUALS.frame_color.vec4();
  c[ImGuiCol_SeparatorActive] = ACTIVE_VISUALS.frame_color.vec4();

  c[ImGuiCol_TableHeaderBg] = NONINTERACTIVE_VISUALS.bg_fill.vec4();
  c[ImGuiCol_TableBorderStrong] = NONINTERACTIVE_VISUALS.frame_color.vec4();
  c[ImGuiCol_TableBorderLight] = NONINTERACTIVE_VISUALS.frame_color.vec4();
  c[ImGuiCol_TableRowBg] = Rgb{0, 0, 0, 0}.vec4();
  c[ImGuiCol_TableRowBgAlt] = FAINT_BG.vec4();

  c[ImGuiCol_TextSelectedBg] = ACCENT_COLOR.vec4();

  style.WindowRounding = 6.0f;
  style.PopupRounding = 6.0f;
  style.ChildRounding = 0.0f;
  // ImGui has a single frame rounding for all states, so the resting 2.0 applies on hover as well.
  style.FrameRounding = INACTIVE_VISUALS.rounding;
  style.GrabRounding = INACTIVE_VISUALS.rounding;
  style.WindowBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;
  // With no frame border, the accent border colour shows on windows and popups but not around text
  // fields or buttons.
  style.FrameBorderSize = 0.0f;
}

// Each call adds the fonts to the atlas again. The returned pointers belong to that atlas and are
// valid only as long as it keeps the fonts.
TextStyles install_window_style() {
  ImGuiIO& io = ImGui::GetIO();
  TextStyles styles = load_text_styles(*io.Fonts);
  io.FontDefault = styles.body;
  apply_window_style(ImGui::GetStyle());
  return styles;
}

}  // namespace tessarel::app
