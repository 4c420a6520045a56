#pragma once

#include <httplib.h>

#include "sandbox_state.h"

namespace sandbox {

// POST /api/v2/scm/upload/. Order of checks: the limit of uploads at once,
// the rate limit, then the wait for a worker (--workers), a key still in
// progress, authentication, injected faults, the body, a repeated
// Idempotency-Key, and only then applying. Uploads are handled
// concurrently (one server thread per connection); everything they share
// is touched under the state's lock, so the ledger stays whole.
void handle_upload(SandboxState& state, const httplib::Request& req, httplib::Response& res);

}  // namespace sandbox
