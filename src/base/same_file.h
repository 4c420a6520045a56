#pragma once
#include <string>

namespace lodestow {

// Whether two paths name one file: the same device and inode when both
// exist (links included), the same resolved path when neither exists yet.
bool names_same_file(const std::string& a, const std::string& b);

}  // namespace lodestow
