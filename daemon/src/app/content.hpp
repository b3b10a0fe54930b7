#pragma once
// Everything inside the window, top to bottom, drawn anew every frame.
// Drawing edits the rows' texts in place and records the buttons pressed;
// only "+ Add service" acts at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/app_state.hpp"
#include "app/widgets.hpp"
#include "serve/service.hpp"

namespace tessarel::app {

// The web client's default address, shown as the Client URL hint.
inline constexpr const char* DEFAULT_CLIENT_URL = "https://tessarel.app";

inline const ImVec2 GRID_SPACING{12.0f, 8.0f};
inline const ImVec2 CLIENT_URL_FIELD_SIZE{420.0f, 30.0f};
inline const ImVec2 CREDENTIAL_FIELD_SIZE{220.0f, 30.0f};
inline const ImVec2 PORT_FIELD_SIZE{120.0f, 30.0f};
inline constexpr float LOG_VIEW_MAX_HEIGHT = 200.0f;

inline constexpr const char* CLIENT_URL_GRID_ID = "client-url";
inline constexpr const char* HEADER_GRID_ID = "services-header";

// What drawing needs besides the app: the role fonts and, in tests, a probe.
struct DrawContext {
  const TextStyles& fonts;
  Probe* probe = nullptr;
};

// The text of a row's state as it is drawn.
std::string state_text(const serve::ServiceState& state);

void draw_window_content(DaemonApp& app, FrameRecords& records, DrawContext& ctx);
void client_url_row(std::string& client_url, DrawContext& ctx);
void services_header_row();
void service_row(ServiceRow& row, const serve::ServiceState& snapshot, bool running, FrameRecords& records,
                 DrawContext& ctx);
void show_log_lines(LogList& log, DrawContext& ctx);

// The central panel filling the display, with the content inside.
void draw_central_panel(DaemonApp& app, FrameRecords& records, DrawContext& ctx);

}  // namespace tessarel::app
