#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/curl_request.h"
#include "service/failure_messages.h"
#include "service/html_page.h"

namespace lodestow {
namespace {

TEST(HtmlPage, APageIsToldByItsTitleElseByItsWords) {
  struct Case {
    std::string body;
    std::optional<std::string> words;
  };
  for (const Case& c : std::vector<Case>{
           // nginx's own pages.
           {"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1>"
            "</center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n",
            "502 Bad Gateway"},
           {"\n  <!DOCTYPE html><HTML><HEAD><TITLE>\n  Service\n\tUnavailable &amp; busy </TITLE>", "Service Unavailable & busy"},
           // Without a title: the words of the body, not those of the head.
           {"<html><body>Gateway maintenance</body></html>", "Gateway maintenance"},
           {"<html><head><style>p{}</style></head><body><p>a</p><p>b</p><script>x()</script></body></html>", "a b"},
           {"<html><title></title><body>empty title</body></html>", "empty title"},
           // Not pages: JSON, plain text, text that merely mentions a tag.
           {R"({"detail": "<html> is not allowed"})", std::nullopt},
           {"Bad request <html>", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(html_page_words(c.body), c.words) << c.body;
  }
}

TEST(HtmlPage, FailureLinesShowTheTitleAndWhereARedirectPoints) {
  SecretRedactor secrets;
  secrets.add("hunter2-secret");
  HttpResult page;
  page.status = 502;
  page.body = "<html><head><title>502 Bad Gateway</title></head><body>hunter2-secret</body></html>";
  EXPECT_EQ(describe_result(page, secrets), "HTTP 502: 502 Bad Gateway");
  // A secret split by markup is hidden in the words shown.
  page.body = "<html><title>hunter2&amp;-secret hunter2-secret&amp;</title></html>";
  secrets.add("hunter2&-secret");
  EXPECT_EQ(describe_result(page, secrets), "HTTP 502: *** ***&");
  HttpResult redirect;
  redirect.status = 301;
  redirect.location = "https://user:hunter2-secret@api.example/api/v2/scm/upload/";
  redirect.body = "<html><head><title>301 Moved Permanently</title></head></html>";
  EXPECT_EQ(describe_result(redirect, secrets), "HTTP 301, a redirect to https://user:***@api.example/api/v2/scm/upload/");
}

}  // namespace
}  // namespace lodestow
