#include "service/connection_share.h"

#include <stdexcept>

namespace lodestow {

ConnectionShare::ConnectionShare() {
  static const bool global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  share_ = global_ready ? curl_share_init() : nullptr;
  if (share_ == nullptr) throw std::runtime_error("could not initialise the HTTP library");
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

ConnectionShare::~ConnectionShare() { curl_share_cleanup(share_); }

}  // namespace lodestow
