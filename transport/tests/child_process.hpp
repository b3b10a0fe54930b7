/*
 * Spawns a program with its standard output on a pipe and hands the output back as lines. The
 * constructor starts the child, and started() must be checked, since a failed pipe or spawn is
 * reported in no other way. expect() draws on read_line(), which keeps bytes beyond the returned
 * line in a buffer for the next call. Both work against a fixed deadline, and the destructor ends
 * the child whatever state it is in.
 */
#pragma once
// A child process whose standard output is read line by line with a time
// limit; killed and reaped when released. For driving the Node peers.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tessarel::transport::testing {

class ChildProcess {
public:
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env) {
    int out[2];
    if (::pipe(out) != 0) return;
    // extra_env goes first, so a lookup that takes the first match finds it before an inherited
    // value of the same name.
    std::vector<std::string> env = std::move(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken once env is complete: growing the vector later could move the strings and
    // leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line (without "\n"), or nothing at the end or the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is checked before the deadline, so a line already received is returned even
      // when limit is zero or negative.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The text after "<tag> " of the next line starting with it.
  std::optional<std::string> expect(const std::string& tag, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (line->starts_with(tag + " ")) return line->substr(tag.size() + 1);
      if (*line == tag) return std::string();
      lines_.push_back(*line);
    }
  }

  // Lines skipped by expect(), for failure messages.
  std::string skipped() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace tessarel::transport::testing
