// The console reports Ctrl-C to a handler routine on a thread of its own.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <mutex>

#include "main/ctrl_c.hpp"
#include "tessarel/runtime/stop_signal.hpp"

namespace tessarel::daemon {

namespace {

// The handler routine gets only the event type, so it reaches the one
// waiting listener through this slot.
struct Listener {
  std::mutex mutex;
  runtime::StopSender* fired = nullptr;
};

Listener& listener() {
  static Listener instance;
  return instance;
}

BOOL WINAPI on_console_event(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;  // Ctrl-Break, close, logoff: default handling
  auto& l = listener();
  std::lock_guard lock(l.mutex);
  if (l.fired == nullptr) return FALSE;
  l.fired->send(true);
  return TRUE;
}

// Registers the listener for its lifetime.
class Registration {
public:
  explicit Registration(runtime::StopSender& fired) {
    {
      std::lock_guard lock(listener().mutex);
      listener().fired = &fired;
    }
    installed_ = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  }
  ~Registration() {
    if (installed_) SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lock(listener().mutex);
    listener().fired = nullptr;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  bool installed() const noexcept { return installed_; }

private:
  bool installed_ = false;
};

}  // namespace

boost::asio::awaitable<void> wait_for_ctrl_c() {
  runtime::StopSender fired;
  auto receiver = fired.subscribe();
  Registration registration(fired);
  if (!registration.installed()) co_return;
  co_await receiver.changed();
}

}  // namespace tessarel::daemon

#endif
