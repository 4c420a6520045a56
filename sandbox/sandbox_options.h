#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "content_rules.h"
#include "fault_plan.h"

namespace sandbox {

struct SandboxOptions {
    int port = 0;  // 0: let the system pick a free port
    std::string port_file;
    std::string email = "demo@corvane.example";
    std::string password = "demo-password";
    std::string login_token = "sandbox-login-token-0001";
    std::string uat_token = "sandbox-uat-token-0001";
    std::string record_path;
    std::string memory_path;  // --memory: applied batches kept across restarts
    bool honour_idempotency = true;
    bool omit_count = false;
    std::chrono::milliseconds upload_delay{0};
    int max_in_flight = 0;  // 0: no limit
    double max_rate = 0;    // uploads per second; 0: no limit
    bool rate_retry_after = true;  // --no-retry-after: a rate refusal names no wait
    int workers = 0;        // 0: no workers limit
    std::chrono::milliseconds work_time{0};  // each upload's hold on a worker
    std::vector<FaultRule> faults;
    ContentRules content;  // --refuse, --max-body
    // Both set: serve HTTPS with this certificate chain and key (PEM files).
    std::string tls_cert;
    std::string tls_key;
};

struct OptionsOutcome {
    std::optional<SandboxOptions> options;  // empty: exit with `exit_status`
    int exit_status = 0;
};

// Bad options end the run with status 2 and a one-line message on standard
// error, matching how Lodestow itself reports usage errors.
OptionsOutcome parse_sandbox_options(int argc, char** argv);

}  // namespace sandbox
