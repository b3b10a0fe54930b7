#pragma once
// The window's app object as the window shell sees it: creation, the
// per-frame method and the exit hook.

#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/widgets.hpp"
#include "app/worker.hpp"

namespace tessarel::app {

// The shell's clipboard (ImGui hands the text to GLFW).
class ImGuiClipboard final : public Clipboard {
public:
  void copy(const std::string& text) override;
};

// Installs the style on the current ImGui context, opens the channels,
// starts the worker thread and adds the first row. `runner` is what each
// started service runs.
std::unique_ptr<DaemonApp> create_app(ServiceRunner runner);

// One frame, between ImGui::NewFrame and ImGui::Render.
void update_window(DaemonApp& app, Clipboard& clipboard, Probe* probe = nullptr);

}  // namespace tessarel::app
