#pragma once
// Several requests in flight at once, over libcurl's multi interface, all in
// the caller's one thread: start() hands a request over, run() lets libcurl
// move bytes until something ends or the time is up, and returns the
// requests that ended. Like the blocking transport it only moves bytes: what
// an answer means, and what to do next, is the caller's call.
//
// Each slot keeps its libcurl handle for the whole run, on the run's
// ConnectionShare (which the blocking transport uses too), so kept-alive
// connections (up to one per slot) are reused from request to request. A
// request that finds its kept-alive connection closed by the server before
// any answer is sent again at once on a new connection, and reported once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/curl_request.h"
#include "service/connection_share.h"

namespace lodestow {

class MultiTransport {
 public:
  // Every request follows settings (the rules of curl_request.h);
  // connections must outlive the transport.
  MultiTransport(std::size_t slots, const ConnectionShare& connections, RequestSettings settings);
  ~MultiTransport();
  MultiTransport(const MultiTransport&) = delete;
  MultiTransport& operator=(const MultiTransport&) = delete;

  // Starts a request in a free slot (0 to slots - 1). The body is not
  // copied: it must stay unchanged until the slot's result is returned.
  void start(std::size_t slot, const std::string& url, const std::vector<std::string>& headers,
             std::string_view body);

  struct Finished {
    std::size_t slot;
    HttpResult result;
  };
  // Moves bytes for at most timeout and returns the requests that ended.
  std::vector<Finished> run(std::chrono::milliseconds timeout);

  // Drops every request in flight at once (Ctrl-C).
  void abort_all();

  std::size_t active() const { return active_; }

 private:
  struct Slot;
  void add(Slot& slot);
  void release(Slot& slot);

  RequestSettings settings_;
  CURLM* multi_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t active_ = 0;
};

}  // namespace lodestow
