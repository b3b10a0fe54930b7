/*
 * Drives the paths that end the daemon with an internal fault, each in a death-test child, and
 * compares the exit status 101 and the whole standard error text. run_guarded is tried with
 * exceptions that escape its body; the remaining escapes go through std::terminate, so those
 * bodies call install_fault_handler first. Installing it inside the EXPECT_EXIT statement keeps
 * the handler out of the test process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "main/fault.hpp"
#include "main/headless_runtime.hpp"

namespace tessarel::daemon {
namespace {

void throw_boom() { throw std::runtime_error("boom"); }

// The exception may not leave this function, so the runtime calls std::terminate while it is still
// in flight, and its text can be reported.
void violate_noexcept() noexcept { throw_boom(); }

class InternalFault : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InternalFault, ReportsAndExitsWith101) {
  EXPECT_EXIT(internal_fault("the asynchronous runtime failed to build: Resource temporarily unavailable"),
              ::testing::ExitedWithCode(101),
              "^internal fault: the asynchronous runtime failed to build: Resource temporarily unavailable\n$");
}

TEST_F(InternalFault, ExceptionEscapingMainIsAFault) {
  auto body = [] {
    throw_boom();
    return 0;
  };
  EXPECT_EXIT(run_guarded(body), ::testing::ExitedWithCode(101), "^internal fault: uncaught exception: boom\n$");
}

TEST_F(InternalFault, ExceptionOfUnknownTypeIsAFault) {
  auto body = []() -> int { throw 42; };
  EXPECT_EXIT(run_guarded(body), ::testing::ExitedWithCode(101),
              "^internal fault: uncaught exception of unknown type\n$");
}

TEST_F(InternalFault, ExceptionEscapingAThreadIsAFault) {
  auto run = [] {
    install_fault_handler();
    // An exception leaving a thread's start function ends in std::terminate on that thread; a try
    // block around main could not see it.
    std::thread worker(throw_boom);
    worker.join();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101), "^internal fault: uncaught exception: boom\n$");
}

TEST_F(InternalFault, NoexceptViolationIsAFault) {
  auto run = [] {
    install_fault_handler();
    violate_noexcept();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101), "^internal fault: uncaught exception: boom\n$");
}

TEST_F(InternalFault, TerminateWithoutExceptionIsAFault) {
  auto run = [] {
    install_fault_handler();
    std::terminate();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101), "^internal fault: terminate called without an active exception\n$");
}

// Lets this process start one more thread and no further one. Root is
// exempt from the limit, so it becomes "nobody" first.
void allow_one_more_thread() {
  if (::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
  }
  // The limit counts the user's threads, and the main thread is already one of them. With a
  // runtime of two or more, the second start fails with EAGAIN, whose text the test expects.
  const rlimit limit{2, 2};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(3);
}

TEST_F(InternalFault, RuntimeThatCannotStartItsThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs a runtime of two or more threads";
  auto run = [] {
    install_fault_handler();
    allow_one_more_thread();
    auto rt = build_headless_runtime();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101),
              "^internal fault: the asynchronous runtime failed to build: Resource temporarily unavailable\n$");
}

TEST(RunGuarded, PassesTheStatusThrough) {
  EXPECT_EQ(run_guarded([] { return 0; }), 0);
  EXPECT_EQ(run_guarded([] { return 1; }), 1);
}

}  // namespace
}  // namespace tessarel::daemon
