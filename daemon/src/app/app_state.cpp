/*
 * Carries out what the window asks for and keeps its rows and log. run_frame sets the order:
 * waiting log lines are moved in, the draw callback fills FrameRecords, and apply_frame turns
 * those records into worker commands, clipboard text or the removal of a row. Records name rows by
 * id, and each id is looked up again when it is used. The status object is shared between a row
 * and its Start command, so set_row_error changes the state under the status mutex.
 */
#include "app/app_state.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/text.hpp"

namespace tessarel::app {

DaemonApp::DaemonApp(LogReceiver log_rx_, CommandSender cmd_tx_, std::shared_ptr<LogList> log_, std::thread worker_)
    : log_rx(std::move(log_rx_)),
      cmd_tx(std::move(cmd_tx_)),
      log(std::move(log_)),
      worker(std::move(worker_)) {}

DaemonApp::~DaemonApp() {
  // Destroying a joinable std::thread ends the program through std::terminate. Detaching avoids
  // that without waiting for the worker.
  if (worker.joinable()) worker.detach();
}

void add_service_row(DaemonApp& app) {
  const std::uint64_t id = app.next_id++;
  auto status = std::make_shared<serve::ServiceShared>();
  status->state = serve::ServiceState::offline();
  app.services.push_back(ServiceRow{"", "", std::to_string(serve::DEFAULT_PORT), std::move(status), id});
}

void send_stop(const CommandSender& cmd_tx, std::uint64_t row_id) {
  // A worker that has ended cannot be told anything; nothing to report.
  (void)cmd_tx.send(WorkerCommand{WorkerCommand::Stop{row_id}});
}

void set_row_error(std::vector<ServiceRow>& services, std::uint64_t row_id, std::string_view message) {
  auto it = std::find_if(services.begin(), services.end(), [&](const ServiceRow& r) { return r.id == row_id; });
  if (it == services.end()) return;
  std::lock_guard lock(it->status->mutex);
  it->status->state = serve::ServiceState::error(std::string(message));
}

void shutdown_worker(DaemonApp& app) { (void)app.cmd_tx.send(WorkerCommand{WorkerCommand::Shutdown{}}); }

void append_log_line(LogList& log, std::string line) {
  std::lock_guard lock(log.mutex);
  // With 200 lines held this makes 201, and the loop below drops the oldest before the lock is
  // released.
  log.lines.push_back(std::move(line));
  while (log.lines.size() > LOG_LINES_MAX) log.lines.pop_front();
}

void drain_log(DaemonApp& app) {
  for (;;) {
    auto received = app.log_rx.try_recv();
    auto* line = std::get_if<std::string>(&received);
    if (line == nullptr) return;  // empty, or every sender gone
    append_log_line(*app.log, std::move(*line));
  }
}

Result<serve::ServiceConfig> validate_start(const std::vector<ServiceRow>& services, const ServiceRow& row) {
  const std::string_view alias = trim_white_space(row.alias);
  const std::string& password = row.password;
  // The alias is trimmed but the password is not, so a password of spaces is accepted.
  if (alias.empty() || password.empty()) return fail("alias and password are required");

  const auto port = parse_port(trim_white_space(row.port));
  if (!port) return fail("port must be between 1 and 65535");
  // Other rows' ports are compared as trimmed text with this decimal form, so an empty one matches
  // nothing.
  const std::string port_text = std::to_string(*port);

  for (const ServiceRow& other : services) {
    if (other.id == row.id) continue;
    if (trim_white_space(other.alias) == alias && other.password == password) {
      return fail("another service uses the same alias+password");
    }
    if (trim_white_space(other.port) == port_text) return fail("another service uses the same local port");
  }

  serve::ServiceConfig config;
  config.alias = std::string(alias);
  config.password = password;
  config.host = std::string(serve::LOCAL_SERVICE_HOST);
  config.port = *port;
  return config;
}

Result<std::string> build_share_link(std::string_view client_url, std::string_view alias, std::string_view password) {
  // Cutting "host//" to "host" lets the link continue with exactly one slash, as "host/#alias=".
  // Text of slashes alone ends up empty and is refused.
  std::string_view url = trim_white_space(client_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  alias = trim_white_space(alias);
  if (url.empty() || alias.empty()) return fail("set the client URL and alias first");
  std::string link(url);
  link += "/#alias=";
  link += alias;
  link += "&password=";
  link += password;
  return link;
}

namespace {

// The pointer goes into the vector and is valid only until a row is added or erased.
ServiceRow* find_row(std::vector<ServiceRow>& services, std::uint64_t id) {
  auto it = std::find_if(services.begin(), services.end(), [&](const ServiceRow& r) { return r.id == id; });
  return it == services.end() ? nullptr : &*it;
}

void start_row(DaemonApp& app, std::uint64_t id) {
  ServiceRow* row = find_row(app.services, id);
  if (row == nullptr) return;
  // On failure the message goes into the row's status and no Start is sent.
  auto config = validate_start(app.services, *row);
  if (!config) {
    set_row_error(app.services, id, config.error().message());
    return;
  }
  (void)app.cmd_tx.send(WorkerCommand{WorkerCommand::Start{std::move(*config), row->status, id}});
}

void copy_link(DaemonApp& app, std::uint64_t id, Clipboard& clipboard) {
  ServiceRow* row = find_row(app.services, id);
  if (row == nullptr) return;
  auto link = build_share_link(app.client_url, row->alias, row->password);
  if (!link) {
    set_row_error(app.services, id, link.error().message());
    return;
  }
  clipboard.copy(*link);
  // Names only the alias: the link carries the password.
  std::string notice = "copied share link for '";
  notice += trim_white_space(row->alias);
  notice += "'";
  append_log_line(*app.log, std::move(notice));
}

}  // namespace

void apply_frame(DaemonApp& app, const FrameRecords& records, Clipboard& clipboard) {
  for (const RowAction& action : records.actions) {
    switch (action.kind) {
      case RowActionKind::Start:
        start_row(app, action.id);
        break;
      case RowActionKind::Stop:
        send_stop(app.cmd_tx, action.id);
        break;
      case RowActionKind::CopyLink:
        copy_link(app, action.id, clipboard);
        break;
    }
  }
  // The removal comes last, so an action recorded for the same row in this frame still finds it.
  if (records.remove) {
    const std::uint64_t id = *records.remove;
    send_stop(app.cmd_tx, id);
    std::erase_if(app.services, [&](const ServiceRow& r) { return r.id == id; });
  }
}

void run_frame(DaemonApp& app, Clipboard& clipboard, const DrawFn& draw) {
  drain_log(app);
  // New records for each frame keep a press from being applied twice. Recorded removals wait until
  // draw has returned, so they cannot disturb its walk over the rows.
  FrameRecords records;
  draw(app, records);
  apply_frame(app, records, clipboard);
}

}  // namespace tessarel::app
