#pragma once

#include <httplib.h>

#include "sandbox_options.h"

namespace sandbox {

// POST /api/v2/auth/login/ with {"email": ..., "password": ...}.
void handle_login(const SandboxOptions& options, const httplib::Request& req,
                  httplib::Response& res);

}  // namespace sandbox
