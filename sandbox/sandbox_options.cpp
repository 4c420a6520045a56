/*
 * Turns the command line into a SandboxOptions, or into an exit status when the run should end at
 * once. Most flags write straight into the options; those stored in another form land in local
 * variables and are converted once parsing has succeeded. CLI11 checks ranges and which flags need
 * each other, the fault texts are parsed afterwards, and a failure in either stage ends as the
 * same kind of usage error.
 */
#include "sandbox_options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <stdexcept>

namespace sandbox {
namespace {

constexpr int usage_error = 2;

// The empty options are what tells main to return the status instead of starting the server.
OptionsOutcome usage_failure(const std::string& message) {
    fmt::print(stderr, "lodestow-sandbox: {}\n", message);
    std::fflush(stderr);
    return {std::nullopt, usage_error};
}

}  // namespace

OptionsOutcome parse_sandbox_options(int argc, char** argv) {
    // CLI11 keeps references to this and the locals below and fills them during parse(), so they
    // are declared before the app and must stay in place until it is done.
    SandboxOptions opts;
    std::vector<std::string> fault_texts;
    bool no_idempotency = false;
    int delay_ms = 0;
    int work_ms = 0;
    bool no_retry_after = false;

    CLI::App app{"Local stand-in for the Corvane service (listens on 127.0.0.1 only)",
                 "lodestow-sandbox"};
    // capture_default_str() copies the value held at this moment into the help text, so the field
    // must already have its default.
    app.add_option("--port", opts.port, "Port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--port-file", opts.port_file,
                   "Also write the port number to this file, atomically, once listening");
    app.add_option("--email", opts.email, "E-mail address the login accepts")
        ->capture_default_str();
    // The default is not captured here, so --help does not print it.
    app.add_option("--password", opts.password, "Password the login accepts");
    app.add_option("--login-token", opts.login_token, "Token a successful login hands out")
        ->capture_default_str();
    app.add_option("--token", opts.uat_token, "UAT token accepted for uploads")
        ->capture_default_str();
    app.add_option("--record", opts.record_path,
                   "Append every applied batch (and every dropped repeat) to this file "
                   "as one JSON line");
    app.add_option("--memory", opts.memory_path,
                   "Remember every upload received and every batch applied (with its answer) in this "
                   "file, and take back the batches it lists at start, so their Idempotency-Keys are "
                   "honoured across restarts");
    app.add_flag("--no-idempotency", no_idempotency,
                 "Ignore the Idempotency-Key header: apply every upload");
    app.add_flag("--omit-count", opts.omit_count,
                 "Answer uploads with {\"status\": \"ok\"} and no count");
    app.add_option("--delay-ms", delay_ms, "Pause before answering each upload")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    app.add_option("--max-in-flight", opts.max_in_flight,
                   "Answer 429 (without Retry-After, as a concurrency limiter does) to an upload "
                   "beyond this many at once; 0: no limit")
        ->check(CLI::Range(0, 1000))
        ->capture_default_str();
    // The bounds are doubles so that fractions pass: 0.5 lets one upload through every two seconds
    // once the bucket is empty.
    app.add_option("--max-rate", opts.max_rate,
                   "Take at most this many uploads per second (a token bucket holding one "
                   "second's worth); answer 429 with Retry-After in whole seconds beyond it; 0: no limit")
        ->check(CLI::Range(0.0, 100000.0))
        ->capture_default_str();
    // needs() looks the name up at once, so --max-rate must have been added before this flag.
    app.add_flag("--no-retry-after", no_retry_after,
                 "Answer uploads beyond --max-rate 429 without Retry-After, as a front server's "
                 "rate limit does")
        ->needs("--max-rate");
    auto* workers = app.add_option("--workers", opts.workers,
                                   "Handle uploads with this many workers, in arrival order: an upload "
                                   "waits for a free one (nothing is refused) and holds it --work-ms; "
                                   "0: no workers limit")
                        ->check(CLI::Range(0, 1000))
                        ->capture_default_str();
    auto* work = app.add_option("--work-ms", work_ms, "How long each upload holds its worker")
                     ->check(CLI::Range(0, 3600000))
                     ->capture_default_str();
    // Set in both directions, so neither is accepted alone: --workers 4 without --work-ms is a
    // usage error, and so is --work-ms 50 without --workers. This waits until both options exist,
    // hence the pointers.
    workers->needs(work);
    work->needs(workers);
    // One value per flag: without allow_extra_args(false) a vector option would also take the
    // words after it. Several faults are given as --fault 3:drop --fault 5:html.
    app.add_option("--fault", fault_texts,
                   "Misbehave at a batch number (1 + batches applied so far), or at "
                   "the upload holding the key value K (key=K in place of <batch>); repeatable. "
                   "<batch>:status:<code> | <batch>:html | <batch>:busy:<k> | "
                   "<batch>:throttle:<k> | <batch>:busy-until:<s> (503 once, with Retry-After as the HTTP date "
                   "s seconds ahead) | <batch>:drop | <batch>:delay:<ms> | "
                   "<batch>:huge | <batch>:huge-stream (a 2 MiB JSON answer with or without "
                   "Content-Length; the batch is not applied) | <batch>:lost (once: the batch is applied and "
                   "answered 500, as if its answer were lost)")
        ->allow_extra_args(false);
    app.add_option("--refuse", opts.content.refuse_text,
                   "Answer 400 to any batch holding a value that contains TEXT, naming its line "
                   "within the batch")
        ->type_name("TEXT");
    app.add_option("--max-body", opts.content.max_body, "Answer 413 to an upload body larger than BYTES")
        ->type_name("BYTES");
    auto* tls_cert = app.add_option("--tls-cert", opts.tls_cert,
                                    "Serve HTTPS with this certificate (PEM, chain allowed)");
    auto* tls_key = app.add_option("--tls-key", opts.tls_key, "Private key of --tls-cert (PEM)");
    // main chooses HTTPS by looking at the certificate alone, so a certificate must not get
    // through without its key; a key alone is refused as well.
    tls_cert->needs(tls_key);
    tls_key->needs(tls_cert);

    try {
        // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help
        // would be reported as a usage error. app.exit() prints the help and returns its status,
        // 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return {std::nullopt, app.exit(e)};
    } catch (const CLI::ParseError& e) {
        return usage_failure(std::string(e.what()) + " (see --help)");
    }

    try {
        // The rules keep the order of the command line. The first text rejected with
        // std::invalid_argument ends the run, and its message is the one shown.
        for (const auto& text : fault_texts) opts.faults.push_back(parse_fault_rule(text));
    } catch (const std::invalid_argument& e) {
        return usage_failure(e.what());
    }
    // The negative flags are turned round here: leaving out --no-idempotency gives
    // honour_idempotency = true. The plain integers become durations, so --delay-ms 250 is stored
    // as 250 milliseconds.
    opts.honour_idempotency = !no_idempotency;
    opts.upload_delay = std::chrono::milliseconds(delay_ms);
    opts.work_time = std::chrono::milliseconds(work_ms);
    opts.rate_retry_after = !no_retry_after;
    // Inside the braces opts would be copied without std::move. The status goes unread when
    // options are present.
    return {std::move(opts), 0};
}

}  // namespace sandbox
