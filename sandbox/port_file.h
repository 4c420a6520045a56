#pragma once

#include <string>

namespace sandbox {

// Writes "<port>\n" to `path` through a temporary file and a rename, so a
// test polling for the file never reads it half written. Throws
// std::runtime_error on failure.
void write_port_file(const std::string& path, int port);

}  // namespace sandbox
