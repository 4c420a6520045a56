/*
 * Declares the call that puts the sandbox's handlers on a server.
 */
#pragma once

#include <httplib.h>

#include "sandbox_state.h"

namespace sandbox {

// The handlers keep a reference to state, so it must outlive them.
void install_routes(httplib::Server& server, SandboxState& state);

}  // namespace sandbox
