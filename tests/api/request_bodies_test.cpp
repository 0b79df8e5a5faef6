// How the running back end treats a request's body before any handler: a request without a body
// is answered by the handler whatever its Content-Type, a body of a type the route does not read
// is refused by the binding (which traces its event), and a URL-encoded form counts as a form.
#include <gtest/gtest.h>

#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

class RequestBodies : public ::testing::Test {
 protected:
  RunningBackend backend_{{{"RADO_TRACE", "1"}}};
};

TEST_F(RequestBodies, ARequestWithoutABodyIsAnsweredByItsHandler) {
  struct Case {
    const char* method;
    const char* target;
    const char* content_type;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/api/streams/remux/no-such-session/pause", "text/plain", 400,
       R"({"code":"playback.pause_state_missing"})"},
      {"POST", "/api/streams/live/warm", "text/plain", 422, R"({"code":"playback.which_channel_missing"})"},
      {"POST", "/api/streams/picture", "text/plain", 204, ""},
      {"POST", "/api/streams/picture", "application/x-www-form-urlencoded", 204, ""},
      {"POST", "/api/m3u/import-file", "text/plain", 422, R"({"code":"playlist.pick_a_file"})"},
      {"POST", "/api/m3u/import-file", "application/json", 422, R"({"code":"playlist.pick_a_file"})"},
      {"POST", "/api/sources/detect", "text/plain", 422, R"({"code":"playlist.address_required"})"},
      // A required body that is not there is still the binding's 400.
      {"POST", "/api/xtream/connect", "text/plain", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.content_type);
    const HttpResult result = backend_.Send(c.method, c.target, std::nullopt, "", {{"Content-Type", c.content_type}});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
  }
}

TEST_F(RequestBodies, ABodyOfAnotherTypeIsRefusedByTheBindingWithItsEvent) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* content_type;
    int status;
    const char* response;
  };
  const Case cases[] = {
      {"POST", "/api/streams/picture", R"({"stopped_for_ms":1})", "text/plain", 415, ""},
      {"PUT", "/api/channels/favourites/order", "{}", "text/csv", 415, ""},
      {"POST", "/api/m3u/import-file", "#EXTM3U", "text/plain", 415, ""},
      // A URL-encoded form is a form: it holds no file.
      {"POST", "/api/m3u/import-file", "file=%23EXTM3U", "application/x-www-form-urlencoded", 422,
       R"({"code":"playlist.pick_a_file"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.content_type);
    const HttpResult result = backend_.Send(c.method, c.target, std::string(c.body), c.content_type);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.response);
  }
  EXPECT_TRUE(backend_.process().WaitForLine(
      "[trace] binding event 6 UnexpectedContentType: Expected a supported JSON media type but got \"text/csv\"."));
  EXPECT_TRUE(backend_.process().WaitForLine(
      "[trace] binding event 7 UnexpectedNonFormContentType: Expected a supported form media type but got "
      "\"text/plain\"."));
}

}  // namespace
}  // namespace morvanta::testing
