#include "base/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/run_exit.h"

namespace lodestow {
namespace {

// The first signal that asked the run to end; 0 while none has.
volatile std::sig_atomic_t first_signal = 0;

extern "C" void on_interrupt(int signal_number) {
  if (first_signal == 0) {
    first_signal = signal_number;
    return;
  }
  // A second Ctrl-C is an operator who will not wait: end now (the progress
  // log survives a stop at any point). A repeated SIGTERM or SIGHUP is not a
  // person: a shutdown signals both `timeout` and the tool, and `timeout`
  // passes its own on, so two arrive within milliseconds. Those are let
  // through: the unwinding they ask for is already under way and ends in
  // seconds, with its summary.
  if (signal_number == SIGINT) ::_exit(128 + signal_number);
}

bool ignored_at_start(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  // One handler at a time: two signals at once must not both count as the first.
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal_number);
  // No SA_RESTART: a blocking read at a prompt returns EINTR and sees the flag.
  action.sa_flags = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (!ignored_at_start(signal_number)) sigaction(signal_number, &action, nullptr);
  }
}

bool interrupt_requested() { return first_signal != 0; }

// The signals are held back while the flag is read, and let in only by
// ppoll itself, at the moment it starts to wait.
bool wait_until_readable(int fd) {
  sigset_t ending {};
  sigemptyset(&ending);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal_number);
  sigset_t before {};
  if (::pthread_sigmask(SIG_BLOCK, &ending, &before) != 0) return !interrupt_requested();
  sigset_t while_waiting = before;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&while_waiting, signal_number);
  pollfd watched{fd, POLLIN, 0};
  int ready = 0;
  while (!interrupt_requested()) {
    ready = ::ppoll(&watched, 1, nullptr, &while_waiting);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return !interrupt_requested();
}

int interrupt_exit_status() { return first_signal != 0 ? 128 + first_signal : exit_status::interrupted; }

}  // namespace lodestow
