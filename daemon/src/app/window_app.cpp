/*
 * Connects the ImGui window to the app state and its worker thread. Creation needs a current ImGui
 * context, since it installs the style first; afterwards each frame passes the panel drawing to
 * run_frame as a callback.
 */
#include "app/window_app.hpp"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "app/content.hpp"
#include "app/style.hpp"

namespace tessarel::app {

void ImGuiClipboard::copy(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

std::unique_ptr<DaemonApp> create_app(ServiceRunner runner) {
  const TextStyles styles = install_window_style();
  // The worker gets the command receiver and the log sender, the app the opposite ends, so orders
  // and log lines flow in opposite directions.
  auto [cmd_tx, cmd_rx] = runtime::make_channel<WorkerCommand>();
  auto [log_tx, log_rx] = runtime::make_channel<std::string>();
  auto log = std::make_shared<LogList>();
  std::thread worker;
  try {
    worker = std::thread(worker_thread_main, std::move(cmd_rx), std::move(log_tx), std::move(runner));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "internal fault: cannot start the window's worker thread: %s\n", e.what());
    std::exit(101);
  }
  auto app = std::make_unique<DaemonApp>(std::move(log_rx), std::move(cmd_tx), std::move(log), std::move(worker));
  app->text_styles = styles;
  add_service_row(*app);
  return app;
}

void update_window(DaemonApp& app, Clipboard& clipboard, Probe* probe) {
  // Lives for this one call; the callback captures it by reference.
  DrawContext ctx{app.text_styles, probe};
  run_frame(app, clipboard, [&](DaemonApp& a, FrameRecords& records) { draw_central_panel(a, records, ctx); });
}

}  // namespace tessarel::app
