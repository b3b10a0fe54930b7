#pragma once
// The window's application state and everything it does outside drawing:
// the rows, the log list, start validation, share links, row removal and
// the orders it sends to the worker.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/worker.hpp"
#include "serve/service.hpp"
#include "tessarel/runtime/error.hpp"

struct ImFont;

namespace tessarel::app {

inline constexpr std::size_t LOG_LINES_MAX = 200;

struct ServiceRow {
  std::string alias;
  std::string password;
  std::string port;
  serve::SharedStatus status;
  std::uint64_t id = 0;
};

enum class RowActionKind : std::uint8_t { Start, Stop, CopyLink };

struct RowAction {
  std::uint64_t id = 0;
  RowActionKind kind = RowActionKind::Start;
  friend bool operator==(const RowAction&, const RowAction&) = default;
};

// What one frame's drawing recorded; applied after drawing.
struct FrameRecords {
  std::vector<RowAction> actions;
  std::optional<std::uint64_t> remove;
};

struct LogList {
  std::mutex mutex;
  std::deque<std::string> lines;  // oldest first
};

// The fonts of the five text roles, owned by the window shell's font atlas.
struct TextStyles {
  ImFont* small = nullptr;
  ImFont* body = nullptr;
  ImFont* monospace = nullptr;
  ImFont* button = nullptr;
  ImFont* heading = nullptr;
};

// Where a share link goes: the window shell's clipboard in the program.
class Clipboard {
public:
  virtual ~Clipboard() = default;
  virtual void copy(const std::string& text) = 0;
};

struct DaemonApp {
  DaemonApp(LogReceiver log_rx, CommandSender cmd_tx, std::shared_ptr<LogList> log, std::thread worker);
  ~DaemonApp();
  DaemonApp(const DaemonApp&) = delete;
  DaemonApp& operator=(const DaemonApp&) = delete;

  LogReceiver log_rx;
  CommandSender cmd_tx;
  std::vector<ServiceRow> services;
  std::string client_url;
  std::shared_ptr<LogList> log;
  std::uint64_t next_id = 0;
  std::thread worker;  // never joined: released with the app, the thread runs on
  TextStyles text_styles;
};

void add_service_row(DaemonApp& app);
void send_stop(const CommandSender& cmd_tx, std::uint64_t row_id);
void set_row_error(std::vector<ServiceRow>& services, std::uint64_t row_id, std::string_view message);
void shutdown_worker(DaemonApp& app);

// Appends one line and drops the oldest beyond LOG_LINES_MAX.
void append_log_line(LogList& log, std::string line);
// Moves every waiting line of the log channel into the log list.
void drain_log(DaemonApp& app);

// The start checks, in order; the error's message is the row's message.
Result<serve::ServiceConfig> validate_start(const std::vector<ServiceRow>& services, const ServiceRow& row);
Result<std::string> build_share_link(std::string_view client_url, std::string_view alias, std::string_view password);

// Carries out one frame's records: the actions in order, then the removal.
void apply_frame(DaemonApp& app, const FrameRecords& records, Clipboard& clipboard);

// One frame: drain the log, let `draw` lay out the window and record what
// was pressed, then apply it.
using DrawFn = std::function<void(DaemonApp&, FrameRecords&)>;
void run_frame(DaemonApp& app, Clipboard& clipboard, const DrawFn& draw);

}  // namespace tessarel::app
