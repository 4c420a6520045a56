#pragma once

#include <string_view>

#include <httplib.h>

namespace sandbox {

// One line per request on standard error: method, path, status and a short
// note. Only these go out, never headers or bodies, so neither the password
// nor a token can end up in a test log.
void log_request(const httplib::Request& req, int status, std::string_view note = {});

}  // namespace sandbox
