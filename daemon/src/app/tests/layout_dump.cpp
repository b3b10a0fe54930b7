// Prints where the window's items are in its first frames at 980 x 620, laid
// out by the same code and fonts as the real window: one line per item,
// "label<TAB>x0<TAB>y0<TAB>x1<TAB>y1". The real-window test clicks by it.
#include <imgui.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "app/app_state.hpp"
#include "app/style.hpp"
#include "app/widgets.hpp"
#include "app/window_app.hpp"

namespace {
struct NoClipboard final : tessarel::app::Clipboard {
  void copy(const std::string&) override {}
};
}  // namespace

int main() {
  using namespace tessarel;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(980.0f, 620.0f);
  io.DeltaTime = 1.0f / 60.0f;
  auto [cmd_tx, cmd_rx] = runtime::make_channel<app::WorkerCommand>();
  auto [log_tx, log_rx] = runtime::make_channel<std::string>();
  app::DaemonApp daemon(std::move(log_rx), std::move(cmd_tx), std::make_shared<app::LogList>(), std::thread());
  daemon.text_styles = app::install_window_style();
  unsigned char* pixels = nullptr;
  int w = 0;
  int h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  app::add_service_row(daemon);
  NoClipboard clipboard;
  app::Probe probe;
  for (int i = 0; i < 3; ++i) {
    probe.items.clear();
    ImGui::NewFrame();
    app::update_window(daemon, clipboard, &probe);
    ImGui::Render();
  }
  for (const auto& item : probe.items) {
    std::printf("%s\t%.0f\t%.0f\t%.0f\t%.0f\n", item.label.c_str(), item.min.x, item.min.y, item.max.x, item.max.y);
  }
  ImGui::DestroyContext();
  return 0;
}
