/*
 * Turns the configured limits into refusal messages; each function returns nothing when its rule
 * is switched off or not broken.
 */
#include "content_rules.h"

#include <fmt/core.h>

namespace sandbox {

std::optional<std::string> too_large_detail(const ContentRules& rules, std::size_t body_bytes) {
    // A body of exactly max_body bytes is still allowed.
    if (rules.max_body == 0 || body_bytes <= rules.max_body) return std::nullopt;
    return fmt::format("The request body of {} bytes is larger than the {} bytes allowed", body_bytes,
                       rules.max_body);
}

std::optional<std::string> refused_item_detail(const ContentRules& rules, const nlohmann::ordered_json& items) {
    if (rules.refuse_text.empty()) return std::nullopt;
    std::size_t line = 0;
    for (const auto& item : items) {
        ++line;
        for (const auto& [name, value] : item.items()) {
            // Only string values directly in an item are searched; numbers and nested values pass.
            if (value.is_string() && value.get_ref<const std::string&>().find(rules.refuse_text) != std::string::npos) {
                // Dumping the name as JSON adds the quotes and escapes it.
                return fmt::format("Line {} of the batch: the value of {} is refused", line, nlohmann::json(name).dump());
            }
        }
    }
    return std::nullopt;
}

}  // namespace sandbox
