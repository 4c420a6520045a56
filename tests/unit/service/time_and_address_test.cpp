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
                             "http://localhost.evil.example", "ftp://host", "", "host name", "https://",
                             // what curl cannot read: a port that is no number, or none in range
                             "https://ops:pa/ss@host", "https://host:99999", "https://host:8a43/x"}) {
    BaseAddress address = make_base_address(server);
    EXPECT_TRUE(address.url.empty()) << server;
    EXPECT_FALSE(address.error.empty()) << server;
    EXPECT_EQ(address.error.find('\n'), std::string::npos);
  }
}

// As curl shows an address: the password of its user part as "***".
TEST(BaseAddress, APasswordInTheAddressIsShownAsStars) {
  struct Case {
    const char* address;
    const char* shown;
    const char* password;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://u:pw@127.0.0.1:8080", "http://u:***@127.0.0.1:8080", "pw"},
           {"https://ops%40corp:p%3Ass@host:8443/base", "https://ops%40corp:***@host:8443/base", "p%3Ass"},
           {"https://u:p:w@host", "https://u:***@host", "p:w"},
           {"https://u:p@w@host/x", "https://u:***@host/x", "p@w"},
           {"u:pw@proxy:3128", "u:***@proxy:3128", "pw"},
           {"https://user@host", "https://user@host", ""},
           {"https://u:@host", "https://u:@host", ""},
           {"https://host:8443/a@b:c", "https://host:8443/a@b:c", ""},  // an "@" in the path is no user part
           // A "/", "?" or "#" in the password: all of it up to the last "@" is hidden.
           {"https://ops:pa/ss@host", "https://ops:***@host", "pa/ss"},
           {"http://ops:pa?ss@127.0.0.1:1", "http://ops:***@127.0.0.1:1", "pa?ss"},
           {"http://ops:pa#s/s@proxy:3128", "http://ops:***@proxy:3128", "pa#s/s"},
           {"ops:pa/ss@proxy:3128", "ops:***@proxy:3128", "pa/ss"},
           {"https://host:8443", "https://host:8443", ""},
           {"", "", ""},
       }) {
    EXPECT_EQ(without_password(c.address), c.shown) << c.address;
    EXPECT_EQ(password_of(c.address), c.password) << c.address;
  }
  // Refused addresses are named without it too.
  for (const char* server : {"ftp://u:Secret1@host", "http://u:Secret1@api.example", "https://u:Secret1@ho st",
                             "https://u:Se/cret1@host"}) {
    EXPECT_EQ(make_base_address(server).error.find("cret1"), std::string::npos) << make_base_address(server).error;
  }
}

}  // namespace
}  // namespace lodestow
