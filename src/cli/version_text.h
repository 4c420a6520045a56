#pragma once
// What --version shows: the program's version, and the libcurl and OpenSSL
// it runs with (the libraries loaded now, not those it was built against),
// so that a support request carries them.
#include <string>

namespace lodestow {

// Lines ending with a line end, as in
//   Lodestow v2.0.2
//   libcurl/7.88.1 OpenSSL/3.0.11
std::string version_text();

}  // namespace lodestow
