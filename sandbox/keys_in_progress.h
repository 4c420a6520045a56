#pragma once

#include <mutex>
#include <set>
#include <string>

namespace sandbox {

// The Idempotency-Keys of the uploads being handled right now. A second
// request with a key still in progress is answered 409 (a resumed client
// may send again what a killed one sent, while the sandbox still works on
// it). Safe to use from every worker thread.
class KeysInProgress {
public:
    // Holds the key while an upload is handled; empty when already held.
    class Hold {
    public:
        Hold() = default;
        Hold(KeysInProgress* keys, std::string key) : keys_(keys), key_(std::move(key)) {}
        Hold(Hold&& other) noexcept : keys_(other.keys_), key_(std::move(other.key_)) { other.keys_ = nullptr; }
        Hold& operator=(Hold&&) = delete;
        ~Hold() { release(); }
        // Lets the key go before the upload ends (it will not be applied).
        void release() {
            if (keys_ != nullptr) keys_->release(key_);
            keys_ = nullptr;
        }
        explicit operator bool() const { return keys_ != nullptr; }

    private:
        KeysInProgress* keys_ = nullptr;
        std::string key_;
    };

    Hold hold(const std::string& key);

private:
    void release(const std::string& key);

    std::mutex lock_;
    std::set<std::string> keys_;
};

}  // namespace sandbox
