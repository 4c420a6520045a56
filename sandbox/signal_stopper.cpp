#include "signal_stopper.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <utility>

namespace sandbox {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

SignalStopper::SignalStopper(httplib::Server& server, std::function<void()> after_stop)
    : after_stop_(std::move(after_stop)) {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::thread([this, &server] { watch(server); });
}

void SignalStopper::watch(httplib::Server& server) {
    const sigset_t set = stop_signals();
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0 || finishing_.load()) return;
    received_.store(signal_number);

    // stop() does nothing to a server whose accept loop has not started yet,
    // and a test may signal right after reading the "listening" line, so
    // wait for the loop rather than lose the signal.
    while (!server.is_running()) {
        if (finishing_.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.stop();
    if (after_stop_) after_stop_();
}

SignalStopper::~SignalStopper() {
    // The server ended on its own: wake the watcher with a signal aimed at
    // it alone, after marking that it should not act on it.
    finishing_.store(true);
    if (received_.load() == 0) pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
}

}  // namespace sandbox
