/*
 * Checks a login body against the configured credentials, answers 400, 401 or 200 with the token,
 * and logs whichever status was set.
 */
#include "login_handler.h"

#include <nlohmann/json.hpp>

#include "json_answer.h"
#include "request_log.h"

namespace sandbox {

void handle_login(const SandboxOptions& options, const httplib::Request& req,
                  httplib::Response& res) {
    // With exceptions off, bad JSON gives a discarded value that is no object, so it ends in the
    // 400 below.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // Each contains() must come before its operator[], which on a const object requires the key to
    // exist.
    const bool well_formed = body.is_object() && body.contains("email") &&
                             body["email"].is_string() && body.contains("password") &&
                             body["password"].is_string();
    if (!well_formed) {
        answer_detail(res, 400, "Malformed login request");
    } else if (body["email"].get<std::string>() != options.email ||
               body["password"].get<std::string>() != options.password) {
        answer_detail(res, 401, "Invalid e-mail or password");
    } else {
        answer_json(res, 200, nlohmann::json{{"token", options.login_token}});
    }
    log_request(req, res.status);
}

}  // namespace sandbox
