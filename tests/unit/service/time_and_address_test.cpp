#include <gtest/gtest.h>

#include "service/base_address.h"
#include "base/verbose_log.h"

namespace lodestow {
namespace {

TEST(TimeOfDay, MicrosecondsAreLeftOutOnlyWhenExactlyZero) {
  EXPECT_EQ(format_time_of_day(14, 3, 7, 250113), "14:03:07.250113");
  EXPECT_EQ(format_time_of_day(14, 3, 7, 0), "14:03:07");
  EXPECT_EQ(format_time_of_day(0, 0, 0, 1), "00:00:00.000001");
  EXPECT_EQ(format_time_of_day(9, 5, 59, 100000), "09:05:59.100000");
}

TEST(BaseAddress, AcceptedForms) {
  struct Case {
    const char* server;
    const char* url;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"api.corvane.example", "https://api.corvane.example"},
           {"localhost:8080", "https://localhost:8080"},
           {"https://host:8443/", "https://host:8443"},
           {"HTTPS://Host//", "HTTPS://Host"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"http://127.9.9.9", "http://127.9.9.9"},
           {"HTTP://LOCALHOST:1/", "HTTP://LOCALHOST:1"},
           {"http://[::1]:9000", "http://[::1]:9000"},
       }) {
    BaseAddress address = make_base_address(c.server);
    EXPECT_EQ(address.url, c.url) << c.server << ": " << address.error;
  }
}

TEST(BaseAddress, RefusedForms) {
  for (const char* server : {"http://api.corvane.example", "http://10.0.0.1:80", "http://128.0.0.1",
                             "http://localhost.evil.example", "ftp://host", "", "host name", "https://"}) {
    BaseAddress address = make_base_address(server);
    EXPECT_TRUE(address.url.empty()) << server;
    EXPECT_FALSE(address.error.empty()) << server;
    EXPECT_EQ(address.error.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace lodestow
