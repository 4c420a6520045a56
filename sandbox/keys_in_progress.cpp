/*
 * Claims and frees keys in a mutex-guarded set; insert() tests and claims in one step, so two
 * threads cannot both win.
 */
#include "keys_in_progress.h"

namespace sandbox {

KeysInProgress::Hold KeysInProgress::hold(const std::string& key) {
    std::lock_guard guard(lock_);
    if (!keys_.insert(key).second) return Hold();
    return Hold(this, key);
}

void KeysInProgress::release(const std::string& key) {
    std::lock_guard guard(lock_);
    keys_.erase(key);
}

}  // namespace sandbox
