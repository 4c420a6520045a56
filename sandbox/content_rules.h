#pragma once
// What the sandbox refuses for the request itself rather than for a fault
// injected at a batch: a body above --max-body (413), and a batch holding a
// value that contains the --refuse text (400, naming the line of the batch),
// so a client can be tried on finding the rows a service will not take.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sandbox {

struct ContentRules {
    std::string refuse_text;    // empty: no value is refused
    std::size_t max_body = 0;   // bytes; 0: no limit
};

// The detail of a 413 for a body of this size, or nothing when it is allowed.
std::optional<std::string> too_large_detail(const ContentRules& rules, std::size_t body_bytes);

// The detail of a 400 for the first item (numbered from 1 within the batch)
// holding a string value that contains the refused text, or nothing.
std::optional<std::string> refused_item_detail(const ContentRules& rules, const nlohmann::ordered_json& items);

}  // namespace sandbox
