#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <httplib.h>

namespace sandbox {

// Stops the server on SIGINT or SIGTERM. The signals are blocked and taken
// with sigwait on a thread of their own, so stop() runs as ordinary code
// rather than inside a signal handler. Construct it before any other thread
// starts: threads inherit the blocked set from their creator.
class SignalStopper {
public:
    // `after_stop` runs on the watcher thread once the server was told to stop.
    SignalStopper(httplib::Server& server, std::function<void()> after_stop);
    ~SignalStopper();
    SignalStopper(const SignalStopper&) = delete;
    SignalStopper& operator=(const SignalStopper&) = delete;

    // The signal that stopped the server, or 0.
    int received() const { return received_.load(); }

private:
    void watch(httplib::Server& server);

    std::function<void()> after_stop_;
    std::atomic<bool> finishing_{false};
    std::atomic<int> received_{0};
    std::thread watcher_;
};

}  // namespace sandbox
