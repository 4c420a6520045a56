/*
 * Runs write, close and rename in turn, each result feeding one flag, so a failure at any step
 * reaches the same clean-up and throw.
 */
#include "port_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sandbox {

void write_port_file(const std::string& path, int port) {
    // The pid keeps two sandboxes given the same path from sharing a temp file.
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
    const std::string text = std::to_string(port) + "\n";

    std::FILE* file = std::fopen(temporary.c_str(), "w");
    bool ok = file != nullptr;
    if (ok) {
        ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // fclose stands first so the file is closed even after a short write; it also reports text
        // that could not be flushed.
        ok = std::fclose(file) == 0 && ok;
    }
    if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Saved first because remove() may change errno.
        const int saved = errno;
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write port file " + path + ": " + std::strerror(saved));
    }
}

}  // namespace sandbox
