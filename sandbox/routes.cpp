/*
 * Connects HTTP methods and paths to their handlers. Login and upload are passed on to handlers of
 * their own, while the statistics, the memory reload and the JSON 404 are answered here. The
 * handlers share one SandboxState, and what they read or replace in the ledger is guarded by its
 * lock. Each handler here logs only after its answer is set, because the log line takes its status
 * from the response.
 */
#include "routes.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "json_answer.h"
#include "login_handler.h"
#include "request_log.h"
#include "upload_handler.h"

namespace sandbox {
namespace {

void handle_stats(SandboxState& state, const httplib::Request& req, httplib::Response& res) {
    LedgerStats stats;
    {
        // Held just long enough to copy the ledger's counts. The other figures are read later
        // without this lock, so under load one answer may mix slightly different moments.
        std::lock_guard guard(state.lock);
        stats = state.ledger.stats();
    }
    answer_json(res, 200,
                nlohmann::json{{"uploads_received", state.uploads_received.load()},
                               {"applied_batches", stats.applied_batches},
                               {"applied_items", stats.applied_items},
                               {"dropped_repeats", stats.dropped_repeats},
                               {"peak_in_flight", state.in_flight.peak()},
                               {"refused_in_flight", state.refused_in_flight.load()},
                               {"refused_rate", state.refused_rate.load()},
                               {"refused_in_progress", state.refused_in_progress.load()},
                               {"at_workers", state.workers.occupancy()}});
    log_request(req, res.status);
}

// Takes the memory file back as it stands now, forgetting everything else.
void handle_memory(SandboxState& state, const httplib::Request& req, httplib::Response& res) {
    // An empty path would load as an empty memory and wipe the ledger, so it is refused.
    if (state.options.memory_path.empty()) {
        answer_detail(res, 400, "The sandbox was started without --memory");
        log_request(req, res.status);
        return;
    }
    try {
        // One lock covers both the reload and the count, so the number answered is that of the
        // ledger just restarted.
        std::lock_guard guard(state.lock);
        // The file is read before restart_from() is entered, so a file that cannot be read or
        // holds a bad line leaves the ledger as it was and is answered 500.
        state.ledger.restart_from(MemoryFile(state.options.memory_path));
        answer_json(res, 200, nlohmann::json{{"applied_batches", state.ledger.stats().applied_batches}});
    } catch (const std::runtime_error& e) {
        answer_detail(res, 500, e.what());
    }
    log_request(req, res.status);
}

// Also reached by a known path with another method: GET /sandbox/memory matches only the catch-all
// and gets 404.
void handle_unknown(const httplib::Request& req, httplib::Response& res) {
    answer_detail(res, 404, "Not found");
    log_request(req, res.status);
}

}  // namespace

void install_routes(httplib::Server& server, SandboxState& state) {
    server.Post("/api/v2/auth/login/", [&state](const httplib::Request& req,
                                                httplib::Response& res) {
        handle_login(state.options, req, res);
    });
    server.Post("/api/v2/scm/upload/", [&state](const httplib::Request& req,
                                                httplib::Response& res) {
        handle_upload(state, req, res);
    });
    server.Post("/sandbox/memory", [&state](const httplib::Request& req, httplib::Response& res) {
        handle_memory(state, req, res);
    });
    server.Get("/sandbox/stats", [&state](const httplib::Request& req, httplib::Response& res) {
        handle_stats(state, req, res);
    });

    // httplib matches handlers in the order they were added, so these only
    // see what nothing above took; they give unknown paths a JSON 404.
    const std::string anything = ".*";
    server.Get(anything, handle_unknown);
    server.Post(anything, handle_unknown);
    server.Put(anything, handle_unknown);
    server.Patch(anything, handle_unknown);
    server.Delete(anything, handle_unknown);
    server.Options(anything, handle_unknown);
}

}  // namespace sandbox
