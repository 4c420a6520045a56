#pragma once

#include <httplib.h>

#include "sandbox_state.h"

namespace sandbox {

// POST /api/v2/scm/upload/. Order of checks: authentication, injected
// faults, the body, a repeated Idempotency-Key, and only then applying.
void handle_upload(SandboxState& state, const httplib::Request& req, httplib::Response& res);

}  // namespace sandbox
