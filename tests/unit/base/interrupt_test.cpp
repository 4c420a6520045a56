// The handler behind Ctrl-C, SIGTERM and SIGHUP, each case in a child
// process of its own: a handler once installed stays for the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "base/interrupt.h"

namespace lodestow {
namespace {

[[noreturn]] void exit_with(bool passed) { std::_Exit(passed ? 0 : 1); }

[[noreturn]] void each_signal_asks_with_its_own_status(int signal_number, int status) {
  install_interrupt_handler();
  const bool quiet_before = !interrupt_requested() && interrupt_exit_status() == 130;
  std::raise(signal_number);
  exit_with(quiet_before && interrupt_requested() && interrupt_exit_status() == status);
}

TEST(Interrupt, EachSignalAsksTheRunToEndWithItsOwnStatus) {
  for (auto [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    EXPECT_EXIT(each_signal_asks_with_its_own_status(signal_number, status), ::testing::ExitedWithCode(0), "")
        << signal_number;
  }
}

[[noreturn]] void signal_twice() {
  install_interrupt_handler();
  std::raise(SIGTERM);
  if (!interrupt_requested()) std::_Exit(1);
  std::raise(SIGINT);
  std::_Exit(2);  // the second signal ended the process before this
}

TEST(Interrupt, ASecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(signal_twice(), ::testing::ExitedWithCode(130), "");
}

[[noreturn]] void hangup_under_nohup() {
  std::signal(SIGHUP, SIG_IGN);
  install_interrupt_handler();
  std::raise(SIGHUP);
  const bool hangup_ignored = !interrupt_requested();
  std::raise(SIGTERM);
  exit_with(hangup_ignored && interrupt_exit_status() == 143);
}

TEST(Interrupt, ASignalIgnoredAtTheStartStaysIgnoredAndTheOthersStillCount) {
  EXPECT_EXIT(hangup_under_nohup(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lodestow
