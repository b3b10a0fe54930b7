/*
 * Turns an escaped exception into one report line and an immediate exit. Two routes lead there:
 * run_guarded catches what its body throws, and the terminate handler takes what no catch block
 * got.
 */
#include "main/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace tessarel::daemon {

namespace {

std::string describe(std::exception_ptr e) {
  // std::terminate can also run with no exception in flight, for instance when a joinable
  // std::thread is destroyed.
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("uncaught exception: ") + ex.what();
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}

[[noreturn]] void on_terminate() noexcept { internal_fault(describe(std::current_exception())); }

}  // namespace

void internal_fault(std::string_view what) noexcept {
  std::string report = "internal fault: ";
  report.append(what);
  report.push_back('\n');
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // No unwinding and no exit handlers: other threads may still hold the
  // state that failed.
  std::_Exit(INTERNAL_FAULT_STATUS);
}

void install_fault_handler() noexcept { std::set_terminate(on_terminate); }

int run_guarded(const std::function<int()>& body) noexcept {
  try {
    return body();
  } catch (...) {
    // No return is needed here, because internal_fault does not come back.
    internal_fault(describe(std::current_exception()));
  }
}

}  // namespace tessarel::daemon
