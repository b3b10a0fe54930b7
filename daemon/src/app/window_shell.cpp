// The window shell: GLFW with an OpenGL 3 context, Dear ImGui on top.
#include "app/window_shell.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <memory>
#include <string>
#include <utility>

#include "app/style.hpp"
#include "app/window_app.hpp"

namespace tessarel::app {

namespace {

constexpr const char* APP_NAME = "tessarel daemon";
constexpr int WINDOW_WIDTH = 980;
constexpr int WINDOW_HEIGHT = 620;
// While idle the window redraws itself this often, so states and log lines
// that arrive without input show up.
constexpr double IDLE_REDRAW_SECONDS = 0.25;

// Copies the description, since GLFW owns that string and may free it on the next error or on
// termination. The fallback covers the case where GLFW recorded no error.
std::string glfw_error_text(const char* fallback) {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? std::string(description) : std::string(fallback);
}

// Scope guards for run_window_shell. They are destroyed in reverse order of declaration, so an
// early return also releases the backends first, then the ImGui context, the window and last GLFW.
struct GlfwSession {
  ~GlfwSession() { glfwTerminate(); }
};
struct WindowHandle {
  GLFWwindow* window;
  ~WindowHandle() { glfwDestroyWindow(window); }
};
struct ImGuiSession {
  ImGuiSession() { ImGui::CreateContext(); }
  ~ImGuiSession() { ImGui::DestroyContext(); }
};
// Each flag is set from its init result, so a half-finished setup shuts down only what started,
// the renderer before the platform.
struct ImGuiBackends {
  bool glfw = false;
  bool opengl = false;
  ~ImGuiBackends() {
    if (opengl) ImGui_ImplOpenGL3_Shutdown();
    if (glfw) ImGui_ImplGlfw_Shutdown();
  }
};

}  // namespace

Result<void> run_window_shell(ServiceRunner runner) {
  if (glfwInit() != GLFW_TRUE) return fail(glfw_error_text("cannot initialise GLFW"));
  // Declared only after glfwInit succeeded, so a failed start has nothing to terminate.
  GlfwSession glfw;

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* raw = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, APP_NAME, nullptr, nullptr);
  if (raw == nullptr) return fail(glfw_error_text("cannot create the window"));
  WindowHandle window{raw};
  glfwMakeContextCurrent(raw);
  // Makes buffer swaps wait for the display's refresh, which paces the loop while input keeps
  // arriving.
  glfwSwapInterval(1);

  ImGuiSession imgui;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is persisted
  io.LogFilename = nullptr;

  // Comes after the ImGui context exists, because create_app styles the current one.
  std::unique_ptr<DaemonApp> app = create_app(std::move(runner));

  ImGuiBackends backends;
  backends.glfw = ImGui_ImplGlfw_InitForOpenGL(raw, true);
  if (!backends.glfw) return fail("cannot attach the user interface to the window");
  // GLSL 1.50 is the shader version that belongs to the OpenGL 3.2 context requested above.
  backends.opengl = ImGui_ImplOpenGL3_Init("#version 150");
  if (!backends.opengl) return fail("cannot initialise the OpenGL renderer");

  ImGuiClipboard clipboard;
  bool catch_up = false;
  while (!glfwWindowShouldClose(raw)) {
    // After input, one more frame at once: ImGui sees a press and its
    // release in separate frames.
    if (catch_up) {
      glfwPollEvents();
      catch_up = false;
    } else {
      const double before = glfwGetTime();
      glfwWaitEventsTimeout(IDLE_REDRAW_SECONDS);
      // A wait that returns in under 0.225 s is taken as woken by an event, a longer one as a
      // timeout. The margin allows for timers that fire slightly early.
      catch_up = glfwGetTime() - before < IDLE_REDRAW_SECONDS * 0.9;
    }

    // Both backends go before ImGui::NewFrame, which uses the display size, time and input they
    // supply.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    update_window(*app, clipboard);
    ImGui::Render();

    int width = 0;
    int height = 0;
    // The viewport is in pixels, which can differ from the window's size on high-density displays.
    glfwGetFramebufferSize(raw, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 clear = PANEL_FILL.vec4();
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(raw);
  }

  // The worker is dealt with and the app released while the ImGui context and the window still
  // exist.
  shutdown_worker(*app);
  app.reset();
  return {};
}

}  // namespace tessarel::app
