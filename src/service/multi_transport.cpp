#include "service/multi_transport.h"

#include <curl/curl.h>

#include <stdexcept>

namespace lodestow {

struct MultiTransport::Slot {
  std::size_t index = 0;
  CURL* handle = nullptr;
  std::unique_ptr<TransferState> state;  // set while a request runs
  HttpRequest request;                   // the request running, to send it again
};

MultiTransport::MultiTransport(std::size_t slots, const ConnectionShare& connections, RequestSettings settings)
    : settings_(std::move(settings)), multi_(curl_multi_init()) {
  if (multi_ == nullptr) throw std::runtime_error("could not initialise the HTTP library");
  // A connection per request in flight (requests are HTTP/1.1: see
  // curl_request.cpp).
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(slots));
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  for (std::size_t i = 0; i < slots; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->index = i;
    slot->handle = curl_easy_init();
    if (slot->handle == nullptr) throw std::runtime_error("could not initialise the HTTP library");
    curl_easy_setopt(slot->handle, CURLOPT_SHARE, connections.handle());
    curl_easy_setopt(slot->handle, CURLOPT_PRIVATE, slot.get());
    slots_.push_back(std::move(slot));
  }
}

MultiTransport::~MultiTransport() {
  abort_all();
  for (auto& slot : slots_) curl_easy_cleanup(slot->handle);
  curl_multi_cleanup(multi_);
}

void MultiTransport::start(std::size_t index, const std::string& url, const std::vector<std::string>& headers,
                           std::string_view body) {
  Slot& slot = *slots_.at(index);
  if (slot.state) throw std::logic_error("a request is already running in this slot");
  slot.request = HttpRequest{url, headers, body};
  add(slot);
  ++active_;
  // Send what can be sent now, rather than at the next run(); requests that
  // end meanwhile are reported by run().
  int running = 0;
  curl_multi_perform(multi_, &running);
}

void MultiTransport::add(Slot& slot) {
  auto state = std::make_unique<TransferState>();
  configure_request(slot.handle, slot.request, settings_, *state);
  slot.state = std::move(state);
  if (curl_multi_add_handle(multi_, slot.handle) != CURLM_OK) {
    finish_request(CURLE_FAILED_INIT, slot.handle, *slot.state);
    slot.state.reset();
    throw std::runtime_error("could not start a request");
  }
}

std::vector<MultiTransport::Finished> MultiTransport::run(std::chrono::milliseconds timeout) {
  CURLM* multi = multi_;
  std::vector<Finished> finished;
  int running = 0;
  curl_multi_perform(multi, &running);
  if (running == static_cast<int>(active_)) {
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    curl_multi_perform(multi, &running);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Slot* slot = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
    const CURLcode code = message->data.result;
    HttpResult result = finish_request(code, slot->handle, *slot->state);
    // A kept-alive connection the server had closed while idle never
    // carried the request to the service: it goes again at once, with the
    // same key, on a new connection (which cannot be found closed so).
    if (result.outcome == TransportOutcome::closed_while_idle && !slot->request.fresh_connection) {
      curl_multi_remove_handle(multi, slot->handle);
      slot->state.reset();
      slot->request.fresh_connection = true;
      add(*slot);
      curl_multi_perform(multi, &running);
      continue;
    }
    release(*slot);
    finished.push_back({slot->index, std::move(result)});
  }
  return finished;
}

void MultiTransport::abort_all() {
  for (auto& slot : slots_) {
    if (slot->state) release(*slot);
  }
}

void MultiTransport::release(Slot& slot) {
  curl_multi_remove_handle(multi_, slot.handle);
  slot.state.reset();
  --active_;
}

}  // namespace lodestow
