#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace sandbox {

// The JSON-lines trail of what the sandbox applied. Tests read it to see
// exactly which batches arrived, so it is opened for appending (a restarted
// sandbox continues the same trail) and flushed after every line.
class RecordFile {
public:
    // An empty path keeps no trail. Throws std::runtime_error when the file
    // cannot be opened.
    explicit RecordFile(const std::string& path);

    // Throws std::runtime_error when the line cannot be written in full.
    // synced: on the disk (fdatasync) before it returns, not only written.
    void append(const nlohmann::ordered_json& line, bool synced = false);

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::string path_;
    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace sandbox
