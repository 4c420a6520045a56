/*
 * Appends JSON lines to a file that stays open for the object's lifetime, and turns a failed open,
 * write, flush or sync into an exception.
 */
#include "record_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sandbox {

RecordFile::RecordFile(const std::string& path) : path_(path) {
    // Leaves file_ null, which makes append() do nothing.
    if (path.empty()) return;
    file_.reset(std::fopen(path.c_str(), "a"));
    if (!file_) {
        throw std::runtime_error("cannot open record file " + path + ": " + std::strerror(errno));
    }
}

void RecordFile::append(const nlohmann::ordered_json& line, bool synced) {
    if (!file_) return;
    const std::string text = line.dump() + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), file_.get()) == text.size();
    // The flush must precede fdatasync, which only covers what has already left the stdio buffer.
    if (!written || std::fflush(file_.get()) != 0 || (synced && ::fdatasync(::fileno(file_.get())) != 0)) {
        throw std::runtime_error("cannot write record file " + path_ + ": " +
                                 std::strerror(errno));
    }
}

}  // namespace sandbox
