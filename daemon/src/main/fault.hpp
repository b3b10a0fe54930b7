#pragma once
// Unrecoverable internal faults: a report on standard error, then the
// process ends with status 101. Nothing escapes main by unwinding.

#include <functional>
#include <string_view>

namespace tessarel::daemon {

inline constexpr int INTERNAL_FAULT_STATUS = 101;

// Writes "internal fault: {what}" to standard error and ends the process at
// once with INTERNAL_FAULT_STATUS.
[[noreturn]] void internal_fault(std::string_view what) noexcept;

// Routes std::terminate (an exception escaping a thread, a noexcept
// violation) to internal_fault, naming the exception when there is one.
void install_fault_handler() noexcept;

// Runs `body` and returns its exit status; an exception escaping it is an
// internal fault.
int run_guarded(const std::function<int()>& body) noexcept;

}  // namespace tessarel::daemon
