#pragma once

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace sandbox {

void answer_json(httplib::Response& res, int status, const nlohmann::json& body);

// Failures carry {"detail": ...}, the shape the real service uses, so the
// client's error reporting sees what it would see in production.
void answer_detail(httplib::Response& res, int status, std::string_view detail);

}  // namespace sandbox
