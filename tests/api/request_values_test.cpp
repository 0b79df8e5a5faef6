// Requests whose own values are bad get a clear answer from the running back end, never a 500:
// a profile that does not exist, addresses that cannot be read, control characters in search text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

class RequestValues : public ::testing::Test {
 protected:
  RunningBackend backend_;
};

TEST_F(RequestValues, AreAnsweredWithoutAServerError) {
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  const std::string unreadable[] = {"\"", "\u0130", "\U0001F600", "\u202E", std::string(65536, 'a'), "http://\"",
                                    "http://[zz]"};
  std::vector<Case> cases = {
      {"POST", "/api/settings/language-choice", R"({"profile_id":424242,"kind":"audio","tag":"en"})", 200,
       R"({"ok":true})"},
      {"GET", "/api/search/?q=a%00", std::nullopt, 200, "[]"},
      {"GET", "/api/search?q=%00%01", std::nullopt, 200, "[]"},
  };
  for (const std::string& address : unreadable) {
    for (const char* route : {"/api/sources/detect", "/api/sources/connect"}) {
      cases.push_back({"POST", route, Json{{"address", address}}.dump(), 422, R"({"code":"playlist.address_required"})"});
      cases.push_back({"POST", route, Json{{"address", address}, {"username", "u"}, {"password", "p"}}.dump(), 422,
                       R"({"code":"playlist.address_required"})"});
    }
    if (address.starts_with("http")) {
      cases.push_back({"POST", "/api/xtream/connect", Json{{"server_url", address}, {"username", "u"}}.dump(), 400,
                       R"({"code":"source.address_unreachable"})"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.value_or("").substr(0, 80));
    const HttpResult result = backend_.Send(c.method, c.target, c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.reply);
  }
  // The choice of a profile that does not exist is not remembered.
  EXPECT_EQ(backend_.Get("/api/settings/learned").status, 200);
  EXPECT_EQ(Json::parse(backend_.Get("/api/settings/learned").body)["languages"], Json::array());
}

}  // namespace
}  // namespace morvanta::testing
