#include "request_log.h"

#include <fmt/core.h>

#include <cstdio>

namespace sandbox {

void log_request(const httplib::Request& req, int status, std::string_view note) {
    // A single write per line keeps lines whole when worker threads overlap.
    // A dropped connection leaves the status unset: there was no answer.
    std::string line = status > 0 ? fmt::format("{} {} -> {}", req.method, req.path, status)
                                  : fmt::format("{} {} -> no answer", req.method, req.path);
    if (!note.empty()) line += fmt::format(" ({})", note);
    // Shown so a test can tell that the client sent no Expect header.
    if (req.has_header("Expect")) line += fmt::format(" [Expect: {}]", req.get_header_value("Expect"));
    // Shown so a test can tell that credentials in the address reached the
    // service; the credentials themselves are not.
    if (req.get_header_value("Authorization").starts_with("Basic ")) line += " [Authorization: Basic]";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace sandbox
