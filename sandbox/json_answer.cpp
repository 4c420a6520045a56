/*
 * Sends a JSON value with a status; the error form wraps its text and goes through the general
 * one.
 */
#include "json_answer.h"

namespace sandbox {

void answer_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void answer_detail(httplib::Response& res, int status, std::string_view detail) {
    answer_json(res, status, nlohmann::json{{"detail", detail}});
}

}  // namespace sandbox
