#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// The SHA-256 of a request body, as lower-case hex: what the sandbox keeps of
// each body it applied, to refuse an Idempotency-Key reused with another body.
std::string body_fingerprint(std::string_view body);

}  // namespace sandbox
