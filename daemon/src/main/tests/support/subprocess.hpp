#pragma once
// Runs a program as a child process for the end-to-end tests: its standard
// output and standard error are collected by reader threads, so a test can
// wait for a line while the child runs, signal it and read its exit status.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessarel::testing {

// A safety net against a hung child, not a speed requirement.
inline constexpr auto CHILD_WAIT_LIMIT = std::chrono::seconds(30);

class Subprocess {
public:
  // `env_changes`: a value sets the variable, nothing removes it; everything
  // else is inherited.
  Subprocess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env_changes) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (env_changes.count(name) == 0) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env_changes) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addclose(&actions, err[1]);
    // The child starts with SIGINT at its default, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    out_reader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
  }

  ~Subprocess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until `ready(stdout so far)` holds; false if the child closed its
  // output or the limit passed first.
  bool wait_for_output(const std::function<bool(const std::string&)>& ready) {
    std::unique_lock lock(mutex_);
    const bool ok = changed_.wait_for(lock, CHILD_WAIT_LIMIT, [&] { return ready(out_) || out_closed_; });
    return ok && ready(out_);
  }
  bool wait_for_line(const std::string& line) {
    return wait_for_output([&](const std::string& out) { return out.find(line + "\n") != std::string::npos; });
  }

  // True once the child catches SIGINT (its handler is installed).
  bool wait_until_catching_sigint() {
    const auto until = std::chrono::steady_clock::now() + CHILD_WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      if (catches_sigint()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void send_signal(int signal_number) { ::kill(pid_, signal_number); }

  // The exit status (or 128 + signal), after the output has been read to its
  // end; -1 if the child is still running at the limit.
  int wait() {
    if (status_) return *status_;
    const auto until = std::chrono::steady_clock::now() + CHILD_WAIT_LIMIT;
    int raw = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out_reader_.join();
    err_reader_.join();
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

private:
  void collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (&into == &out_) out_closed_ = true;
    changed_.notify_all();
  }

  bool catches_sigint() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        const auto mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGINT - 1)) & 1;
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
  std::optional<int> status_;
};

// The local UDP ports of the sockets a process holds on 127.0.0.1 (Linux).
inline std::vector<std::uint16_t> loopback_udp_ports(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256];
    const std::string path = fd_dir + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.rfind("0100007F:", 0) != 0) continue;
    for (const auto& mine : inodes) {
      if (mine == inode) ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace tessarel::testing
