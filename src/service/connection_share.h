#pragma once
// The kept-alive connections of one run, shared by every transport that
// talks to the service: the blocking one (login) and the one that keeps
// several uploads in flight. The run owns it and hands it to both, so the
// upload reuses the connection the login opened. One thread uses it, so it
// needs no lock callbacks; it must outlive every transport given it.
#include <curl/curl.h>

namespace lodestow {

class ConnectionShare {
 public:
  ConnectionShare();
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // For CURLOPT_SHARE.
  CURLSH* handle() const { return share_; }

 private:
  CURLSH* share_;
};

}  // namespace lodestow
