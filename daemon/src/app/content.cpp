/*
 * Lays out the daemon's window with Dear ImGui, anew for each frame. draw_central_panel opens a
 * window over the whole display and draw_window_content fills it from top to bottom. Text fields
 * edit the app's strings in place, while presses in a row are only recorded in FrameRecords for
 * the caller to apply. Style and font pushes have to be matched by pops on each path. The macro
 * has to be defined before the first ImGui header is included.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "app/content.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "app/style.hpp"

namespace tessarel::app {

namespace {

using Kind = serve::ServiceState::Kind;

Rgb state_color(const serve::ServiceState& state) {
  switch (state.kind) {
    case Kind::Offline: return OFFLINE_COLOR;
    case Kind::Connecting: return CONNECTING_COLOR;
    case Kind::Online: return ACCENT_COLOR;
    case Kind::Error: return WARNING_COLOR;
  }
  return OFFLINE_COLOR;
}

void colored_label(const std::string& text, Rgb color) {
  ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void wrapped_label(const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
}

bool button(const char* label, DrawContext& ctx, ButtonIcon icon = ButtonIcon::None) {
  ImGui::PushFont(ctx.fonts.button);
  const bool clicked = styled_button(label, ctx.probe, icon);
  ImGui::PopFont();
  return clicked;
}

// A grid: columns sized by their own cells, GRID_SPACING between them.
bool begin_grid(const char* id, int columns) {
  // Padding applies to both sides of a cell, so the halves add up: a spacing of 8 would be 4 + 4
  // between neighbours.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(GRID_SPACING.x * 0.5f, GRID_SPACING.y * 0.5f));
  const bool open = ImGui::BeginTable(id, columns, ImGuiTableFlags_SizingFixedFit);
  // EndTable must not be called when BeginTable returned false, so callers skip end_grid then and
  // the style is popped here.
  if (!open) ImGui::PopStyleVar();
  return open;
}

void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

}  // namespace

std::string state_text(const serve::ServiceState& state) {
  switch (state.kind) {
    case Kind::Offline: return "offline";
    case Kind::Connecting: return "connecting\u2026";
    case Kind::Online: return "online";
    case Kind::Error: return "error: " + state.message;
  }
  return "offline";
}

void client_url_row(std::string& client_url, DrawContext& ctx) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted("Client URL");
  ImGui::TableNextColumn();
  text_field("##client-url", DEFAULT_CLIENT_URL, &client_url, CLIENT_URL_FIELD_SIZE, false, ctx.probe);
}

void services_header_row() {
  ImGui::TableNextRow();
  // Same seven columns in the same order as service_row; the last, for removal, has no heading.
  for (const char* label : {"Alias", "Password", "Local port", "Status", "Controls", "Share", ""}) {
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label);
  }
}

void service_row(ServiceRow& row, const serve::ServiceState& snapshot, bool running, FrameRecords& records,
                 DrawContext& ctx) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  text_field("##alias", "test.app", &row.alias, CREDENTIAL_FIELD_SIZE, false, ctx.probe);
  ImGui::TableNextColumn();
  text_field("##password", "password", &row.password, CREDENTIAL_FIELD_SIZE, true, ctx.probe);
  ImGui::TableNextColumn();
  text_field("##port", "1122", &row.port, PORT_FIELD_SIZE, false, ctx.probe);
  ImGui::TableNextColumn();
  colored_label(state_text(snapshot), state_color(snapshot));
  ImGui::TableNextColumn();
  if (running) {
    if (button("Stop", ctx)) records.actions.push_back({row.id, RowActionKind::Stop});
  } else {
    if (button("Start", ctx)) records.actions.push_back({row.id, RowActionKind::Start});
  }
  ImGui::TableNextColumn();
  if (button("Copy link", ctx)) records.actions.push_back({row.id, RowActionKind::CopyLink});
  ImGui::TableNextColumn();
  // Only recorded, because draw_window_content is still looping over the rows.
  if (button("\xF0\x9F\x97\x91", ctx, ButtonIcon::Wastebasket)) records.remove = row.id;  // U+1F5D1
}

void show_log_lines(LogList& log, DrawContext& ctx) {
  ImGui::PushFont(ctx.fonts.monospace);
  ImGui::PushTextWrapPos(0.0f);
  {
    std::lock_guard lock(log.mutex);
    for (const std::string& line : log.lines) ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
  }
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

void draw_window_content(DaemonApp& app, FrameRecords& records, DrawContext& ctx) {
  ImGui::PushFont(ctx.fonts.heading);
  colored_label("tessarel daemon", ACCENT_COLOR);
  ImGui::PopFont();
  wrapped_label("Expose local web services over iroh \u2014 no accounts, no admin.");
  ImGui::Dummy(ImVec2(0.0f, 6.0f));

  if (begin_grid(CLIENT_URL_GRID_ID, 2)) {
    client_url_row(app.client_url, ctx);
    end_grid();
  }

  ImGui::PushFont(ctx.fonts.small);
  ImGui::PushStyleColor(ImGuiCol_Text, WARNING_COLOR.vec4());
  wrapped_label(
      "Use a long, unique alias + password per service: anyone who knows both can access it (case-sensitive, "
      "never transmitted). Share links use the URL fragment, which is never sent to the web server.");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0.0f, 10.0f));

  if (begin_grid(HEADER_GRID_ID, 7)) {
    services_header_row();
    end_grid();
  }

  for (ServiceRow& row : app.services) {
    // One copy serves both the label and the Start or Stop choice, so they agree even if the state
    // changes meanwhile.
    const serve::ServiceState snapshot = row.status->snapshot();
    const bool running = snapshot.kind == Kind::Connecting || snapshot.kind == Kind::Online;
    // A table opens an id scope, so "##alias" or "Stop" in one row does not clash with another.
    // Using the row's id and not its position keeps that scope the same when an earlier row is
    // removed.
    const std::string id = "service-" + std::to_string(row.id);
    if (begin_grid(id.c_str(), 7)) {
      service_row(row, snapshot, running, records, ctx);
      end_grid();
    }
  }

  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  // Has to stay after the loop: adding a row can reallocate the vector and leave the loop's
  // reference dangling. The new row is first drawn in the next frame.
  if (button("+ Add service", ctx)) add_service_row(app);
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  ImGui::Separator();
  ImGui::TextUnformatted("Log:");

  // As high as its content was in the last frame (wrapped lines included),
  // at most LOG_VIEW_MAX_HEIGHT; sticks to the bottom while it was at the
  // bottom before this frame's lines.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // Key and storage are taken before BeginChild, so they belong to the outer window; inside the
  // child both would be different.
  const ImGuiID content_key = ImGui::GetID("log-view-content-height");
  ImGui::PushFont(ctx.fonts.monospace);
  const float line_height = ImGui::GetTextLineHeightWithSpacing();
  ImGui::PopFont();
  // Nothing is stored in the first frame, so 0 gives one line's height. With a line of 17, a
  // stored 60 gives 60.
  const float wanted = std::max(line_height, memory->GetFloat(content_key, 0.0f));
  const float height = std::min(wanted, LOG_VIEW_MAX_HEIGHT);
  float content_height = 0.0f;
  if (ImGui::BeginChild("log-view", ImVec2(0.0f, height), false)) {
    // Scrolled to 40 of 40 counts as bottom; at 30 of 40 the view stays put. A log too short to
    // scroll gives 0 of 0 and counts too.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    show_log_lines(*app.log, ctx);
    content_height = ImGui::GetCursorPosY();
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
  }
  // Unlike EndTable, EndChild is due even when BeginChild returned false.
  ImGui::EndChild();
  memory->SetFloat(content_key, content_height);
}

void draw_central_panel(DaemonApp& app, FrameRecords& records, DrawContext& ctx) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##central-panel", nullptr, flags);
  // Begin has read the three values by now, so popping here keeps them from the child window and
  // other content.
  ImGui::PopStyleVar(3);
  draw_window_content(app, records, ctx);
  ImGui::End();
}

}  // namespace tessarel::app
