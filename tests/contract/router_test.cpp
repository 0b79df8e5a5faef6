/*
 * Sends hand-built requests through a Router in process and checks the status, the body and the
 * binding events that come back. The fixture registers routes whose handlers mostly echo their
 * arguments as JSON, so a reply shows what the binder handed over. Send turns a method and target
 * into a request, forgets the events of the request before and dispatches; the tests then look at
 * the reply, the captured events and the call counter. Later tests build routers of their own
 * where they need another event sink, a cancel token, or routes that declare body caps and
 * streams.
 */
#include "contract/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "contract/catalogue_records.h"
#include "contract/health_route.h"
#include "contract/profile_records.h"
#include "contract/source_records.h"
#include "host/log.h"

namespace morvanta::contract {
namespace {

// A stand-in for a process-wide service handed to handlers by reference.
struct Counter {
  // Send does not reset this, so it runs up over the requests of one test. A test that wants to
  // show that a handler stayed uncalled takes the value first and compares afterwards.
  std::atomic<int> calls{0};
};

// Both arms are wrapped in Json because the conditional operator needs one common type. An empty
// optional becomes null, so a reply tells an absent limit (null) from a limit of 0.
template <class T>
Json ToJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Receives the router's binding events. The lock covers Add only: Send clears the list and the
// tests read it without locking, so neither may happen while a dispatch is still running.
struct Captured {
  std::mutex mutex;
  std::vector<BindingEvent> events;
  void Add(const BindingEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
};

class RouterTest : public ::testing::Test {
 protected:
  // The sink holds this, and the handlers below are bound to counter_, so the router must not
  // outlive the fixture.
  RouterTest() : router_([this](const BindingEvent& e) { captured_.Add(e); }) {
    auto t = router_.Group("/t");
    // The descriptors after a handler match its parameters by position: Service(counter_) feeds c,
    // RequiredLong feeds server_id and Cancel feeds the stop token. Adding a parameter means
    // adding its descriptor at the same place.
    t.Get("/coverage", [](Counter& c, std::int64_t server_id, std::stop_token) {
      ++c.calls;
      return JsonResults::Node(Json{{"server_id", server_id}});
    }, Service(counter_), RequiredLong("server_id"), Cancel());

    // One route with several kinds of query value. The required name stands last among them on
    // purpose for the tests: a missing name is still reported after earlier values have failed.
    t.Get("/list",
          [](Counter& c, std::int64_t server_id, std::optional<std::string> category_id, std::optional<std::int32_t> limit,
             std::optional<std::int64_t> profile_id, std::optional<bool> favourites_only, std::optional<double> min_rating,
             std::string name, std::stop_token) {
            ++c.calls;
            return JsonResults::Node(Json{{"server_id", server_id}, {"category_id", ToJson(category_id)},
                                          {"limit", ToJson(limit)}, {"profile_id", ToJson(profile_id)},
                                          {"favourites_only", ToJson(favourites_only)}, {"min_rating", ToJson(min_rating)},
                                          {"name", name}});
          },
          Service(counter_), RequiredLong("server_id"), OptionalText("category_id"), OptionalInt("limit"),
          OptionalLong("profile_id"), OptionalBool("favourites_only"), OptionalDouble("min_rating"),
          RequiredText("name"), Cancel());

    // The pattern says itemId and the descriptor itemid; the route tests expect 12 from
    // /t/items/12/info, so the lookup of a route value must ignore case.
    t.Get("/items/{itemId:long}/info", [](std::int64_t item_id, std::int64_t server_id) {
      return JsonResults::Node(Json{{"item", item_id}, {"server", server_id}});
    }, RequiredLong("itemid"), RequiredLong("server_id"));
    // Registered ahead of the literal /t/things/special, which it would also match. The literal
    // has to win by being more specific, not by coming first.
    t.Get("/things/{name}", [](std::string name) { return JsonResults::Node(Json{{"param", name}}); },
          RequiredText("name"));
    t.Get("/things/special", [] { return JsonResults::Node(Json{{"literal", true}}); });
    // The second parameter shares its path segment with the literal ending .m3u8, so 1207.m3u8
    // must yield the number 1207 alone.
    t.Get("/live/{serverId:long}/{streamId:long}.m3u8", [](std::int64_t server, std::int64_t stream) {
      return JsonResults::Node(Json{{"server", server}, {"stream", stream}});
    }, RequiredLong("serverId"), RequiredLong("streamId"));

    t.Post("/connect", [](Counter& c, ConnectBody body) {
      ++c.calls;
      return JsonResults::Node(Json{{"username", ToJson(body.username)}});
    }, Service(counter_), RequiredBody<ConnectBody>());
    // The value comes before the body here, and the tests rely on that order: a bad server_id is
    // logged first, then the body's own failure.
    t.Put("/source", [](Counter& c, std::int64_t server_id, std::optional<EpgImportBody> body, std::stop_token) {
      ++c.calls;
      return JsonResults::Node(Json{{"server_id", server_id}, {"has_body", body.has_value()},
                                    {"epg_url", body ? ToJson(body->epg_url) : Json(nullptr)}});
    }, Service(counter_), RequiredLong("server_id"), OptionalBody<EpgImportBody>(), Cancel());
    // The tests send this route no body, so binding ends with event 4 before the handler is
    // reached.
    t.Delete("/pin", [](VerifyPinRequest) { return JsonResults::Node(std::nullopt); },
             DeclaredBody<VerifyPinRequest, true>("body"));
    t.Post("/settings", [](std::optional<JsonObject> body) {
      return JsonResults::Node(body ? body->node : Json(nullptr));
    }, OptionalBody<JsonObject>());
    // A missing file is no binding failure: the handler runs with an empty optional and answers
    // 422. In the upload tests a 422 therefore means the handler was reached, while 400 and 415
    // come from the binder.
    t.Post("/upload", [](Counter& c, std::optional<UploadedFile> file) {
      ++c.calls;
      if (!file) return JsonResults::Coded(422, "playlist.pick_a_file");
      return JsonResults::Node(Json{{"file_name", file->file_name}, {"content", file->content}});
    }, Service(counter_), OptionalFile("file"));
    // Returns a plain record instead of a JsonResults value, so the router itself has to turn it
    // into a JSON reply.
    t.Get("/resume", [] { return ResumeResponse{5, std::nullopt}; });
    t.Get("/echo", [](std::string text) { return EpgImportResponse{"started", text}; }, RequiredText("text"));

    auto group = router_.Group("/t/group");
    // The root of a group, reached both as /t/group and as /t/group/.
    group.Get("/", [] { return JsonResults::Node(Json::array()); });
    // Has no GET, which gives the method test a path that exists but must answer 405.
    group.Put("/only-put", [] { return JsonResults::Node(Json::array()); });
    HealthRoute::Map(router_, "blue");
  }

  // Builds and dispatches one request. The target is split at its first question mark but not
  // decoded, so %20 and the like reach the router as written.
  host::Reply Send(std::string method, std::string target, std::string body = {},
                   std::optional<std::string> content_type = std::nullopt) {
    host::Request request;
    request.method = std::move(method);
    // Without a question mark q is npos, and substr(0, npos) keeps the whole target as the path. A
    // target ending in "?" leaves the query empty.
    const std::size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    // An absent optional sends no header, while an empty string sends a header with an empty
    // value. The body test tries both.
    if (content_type) request.headers.emplace_back("Content-Type", *content_type);
    // Must stay above the move of body below, which would leave no dependable size to report. An
    // empty body gets no Content-Length header at all.
    if (!body.empty()) request.headers.emplace_back("Content-Length", std::to_string(body.size()));
    request.body = std::move(body);
    // Clears before dispatching, so the captured events belong to the latest request alone. Read
    // them before the next Send.
    captured_.events.clear();
    return router_.Dispatch(request);
  }

  static Json Body(const host::Reply& reply) { return Json::parse(reply.body); }

  // Keeps the order in which the events arrived, so comparing with {3, 6} also checks that 3 was
  // logged first.
  std::vector<int> EventIds() {
    std::vector<int> ids;
    for (const auto& e : captured_.events) ids.push_back(e.id);
    return ids;
  }

  // A refusal by the router is a bare status with neither body nor content type. This sets it
  // apart from an error that a handler words itself.
  static void ExpectRefusal(const host::Reply& reply, int status) {
    EXPECT_EQ(reply.status, status);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_TRUE(reply.content_type.empty());
  }

  // Member order matters: members are destroyed in reverse, so captured_ and counter_, which the
  // router's sink and handlers refer to, are still alive while router_ goes away.
  Captured captured_;
  Counter counter_;
  Router router_;
};

TEST_F(RouterTest, RequiredIntegerFromQuery) {
  // bound is the number the handler must echo; when it is empty the request must be refused with
  // 400. events lists the ids expected in order.
  struct Case {
    const char* query;
    int status;
    std::optional<std::int64_t> bound;
    std::vector<int> events;
  };
  // Event 4 stands for a missing value, event 3 for one that does not convert. Blanks around the
  // digits and a leading plus are accepted, and an empty value gives 0. Repeated keys are joined
  // with a comma, so 1 and 2 become "1,2" and fail, but empty occurrences drop out, which leaves 5
  // in the last such case. The twenty nines exceed 64 bits.
  const Case cases[] = {
      {"", 400, std::nullopt, {4}},
      {"server_id=abc", 400, std::nullopt, {3}},
      {"server_id=%2B7", 200, 7, {}},
      {"server_id=+7", 200, 7, {}},  // "+" in a query is a blank: " 7"
      {"server_id=%207%20", 200, 7, {}},
      {"server_id=1.0", 400, std::nullopt, {3}},
      {"server_id=1e3", 400, std::nullopt, {3}},
      {"server_id=", 200, 0, {}},
      {"server_id", 200, 0, {}},
      {"server_id=1&server_id=2", 400, std::nullopt, {3}},
      {"server_id=&server_id=5", 200, 5, {}},
      {"SERVER_ID=9", 200, 9, {}},
      {"server_id=99999999999999999999", 400, std::nullopt, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = Send("GET", std::string("/t/coverage?") + c.query);
    EXPECT_EQ(reply.status, c.status);
    if (c.bound) {
      EXPECT_EQ(Body(reply)["server_id"], *c.bound);
    } else {
      ExpectRefusal(reply, 400);
    }
    EXPECT_EQ(EventIds(), c.events);
  }
}

TEST_F(RouterTest, EventMessagesFollowTheirTemplates) {
  Send("GET", "/t/coverage");
  // Asserted rather than expected, because the lines below index the list and would read past its
  // end if it were empty.
  ASSERT_EQ(captured_.events.size(), 1u);
  EXPECT_EQ(captured_.events[0].name, "RequiredParameterNotProvided");
  EXPECT_EQ(captured_.events[0].message,
            "Required parameter \"long server_id\" was not provided from route or query string.");
  // The message quotes the joined text "1,2", which is what the binder tried to convert.
  Send("GET", "/t/coverage?server_id=1&server_id=2");
  ASSERT_EQ(captured_.events.size(), 1u);
  EXPECT_EQ(captured_.events[0].message, "Failed to bind parameter \"long server_id\" from \"1,2\".");
}

TEST_F(RouterTest, EveryFailedValueIsReportedAndTheHandlerNotCalled) {
  // Taken before the request, since only the difference shows whether the handler ran.
  const int before = counter_.calls;
  // Four parameters fail here. server_id is the first bound value and name the last, so seeing
  // both reported proves that binding goes on after a failure instead of stopping at the first.
  const auto reply = Send("GET", "/t/list?limit=ten&favourites_only=1");
  ExpectRefusal(reply, 400);
  // Missing server_id and name are reported; the malformed optional values are silent.
  EXPECT_EQ(EventIds(), (std::vector<int>{4, 4}));
  EXPECT_EQ(captured_.events[1].message, "Required parameter \"string name\" was not provided from route or query string.");
  EXPECT_EQ(counter_.calls, before);
}

TEST_F(RouterTest, OptionalValuesAndText) {
  // A key that is present but empty satisfies the required name with an empty text; it does not
  // count as missing.
  auto body = Body(Send("GET", "/t/list?server_id=1&name="));
  EXPECT_EQ(body["category_id"], nullptr);
  EXPECT_EQ(body["limit"], nullptr);
  EXPECT_EQ(body["name"], "");
  // The two names join to "a,b", while the empty category_id drops out and leaves "x". An empty
  // limit counts as absent and TRUE is read regardless of case. %2C is a comma, which the number
  // reader takes as a group separator, so "7,5" becomes 75 and not 7.5.
  body = Body(Send("GET",
                   "/t/list?server_id=1&name=a&category_id=&limit=&favourites_only=TRUE&min_rating=7%2C5"
                   "&profile_id=-3&name=b&category_id=x"));
  EXPECT_EQ(body["category_id"], "x");
  EXPECT_EQ(body["limit"], nullptr);
  EXPECT_EQ(body["favourites_only"], true);
  EXPECT_EQ(body["min_rating"], 75.0);
  EXPECT_EQ(body["profile_id"], -3);
  EXPECT_EQ(body["name"], "a,b");
  // 3000000000 is a valid number but lies above the 32-bit maximum of 2147483647. The repeated
  // limit is joined to "5,6", and the digit 1 is not accepted as a boolean.
  const char* refused[] = {"limit=ten", "limit=3000000000", "favourites_only=1", "min_rating=x", "limit=5&limit=6"};
  for (const char* query : refused) {
    const auto reply = Send("GET", std::string("/t/list?server_id=1&name=n&") + query);
    ExpectRefusal(reply, 400);
    // A malformed optional value still refuses the request with 400, but unlike a required one it
    // logs nothing.
    EXPECT_TRUE(captured_.events.empty()) << query;
  }
}

TEST_F(RouterTest, RouteValuesPatternsAndPrecedence) {
  EXPECT_EQ(Body(Send("GET", "/t/items/12/info?server_id=3")), (Json{{"item", 12}, {"server", 3}}));
  // Literal segments match regardless of case, and the long constraint accepts a sign.
  EXPECT_EQ(Body(Send("GET", "/T/Items/-4/INFO?server_id=3"))["item"], -4);
  // The constraint is part of matching, so text that is no number means there is no such route:
  // 404 and not the 400 of a failed binding. The number in the next request is too large for 64
  // bits and ends the same way.
  ExpectRefusal(Send("GET", "/t/items/abc/info?server_id=3"), 404);
  ExpectRefusal(Send("GET", "/t/items/99999999999999999999/info?server_id=3"), 404);
  // The route value is read even when the query names the same key.
  EXPECT_EQ(Body(Send("GET", "/t/items/12/info?server_id=3&itemId=8"))["item"], 12);
  // The handler of {name} would answer with "param", so this shows that the literal route took the
  // request.
  EXPECT_EQ(Body(Send("GET", "/t/things/special")), (Json{{"literal", true}}));
  EXPECT_EQ(Body(Send("GET", "/t/things/other%20one")), (Json{{"param", "other one"}}));
  EXPECT_EQ(Body(Send("GET", "/t/live/3/1207.m3u8")), (Json{{"server", 3}, {"stream", 1207}}));
  // With the ending .m3u8 removed, 12a is not a number; in the next request nothing at all is left
  // for streamId. Neither matches.
  ExpectRefusal(Send("GET", "/t/live/3/12a.m3u8"), 404);
  ExpectRefusal(Send("GET", "/t/live/3/.m3u8"), 404);
  ExpectRefusal(Send("GET", "/nothing/here"), 404);
}

TEST_F(RouterTest, TrailingSlashAndMethods) {
  EXPECT_EQ(Send("GET", "/t/group").status, 200);
  EXPECT_EQ(Send("GET", "/t/group/").status, 200);
  EXPECT_EQ(Send("GET", "/t/coverage/?server_id=1").status, 200);
  // The path is known but not for this method, hence 405. An unknown path gives 404.
  ExpectRefusal(Send("GET", "/t/group/only-put"), 405);
  ExpectRefusal(Send("POST", "/t/coverage?server_id=1"), 405);
}

TEST_F(RouterTest, RequiredJsonBody) {
  // Member names are matched regardless of case, so USERNAME fills username.
  EXPECT_EQ(Body(Send("POST", "/t/connect", R"({"USERNAME":"u"})", "application/json")), (Json{{"username", "u"}}));
  // Any of three spellings must pass as JSON: a type with the +json suffix and a charset, one in
  // mixed case, and the plain form used above.
  EXPECT_EQ(Send("POST", "/t/connect", R"({"username":"u"})", "application/vnd.morvanta+json; charset=UTF-8").status, 200);
  EXPECT_EQ(Send("POST", "/t/connect", "{}", "Application/JSON").status, 200);

  // Read after the accepted requests above, which have already counted, so that the refusals below
  // must add nothing.
  const int before = counter_.calls;
  // A body of another type: the binder refuses it and logs the type.
  ExpectRefusal(Send("POST", "/t/connect", "{}", "text/plain"), 415);
  ASSERT_EQ(EventIds(), (std::vector<int>{6}));
  EXPECT_EQ(captured_.events[0].message, "Expected a supported JSON media type but got \"text/plain\".");
  // No Content-Type but a body: the binder refuses it and logs "(none)".
  for (const auto& type : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ExpectRefusal(Send("POST", "/t/connect", "{}", type), 415);
    ASSERT_EQ(EventIds(), (std::vector<int>{6}));
    EXPECT_EQ(captured_.events[0].message, "Expected a supported JSON media type but got \"(none)\".");
  }
  // No body at all, or the literal null: event 5.
  ExpectRefusal(Send("POST", "/t/connect", "", "application/json"), 400);
  ASSERT_EQ(EventIds(), (std::vector<int>{5}));
  EXPECT_EQ(captured_.events[0].message,
            "Implicit body inferred for parameter \"body\" but no body was provided. Did you mean to use a Service "
            "instead?");
  ExpectRefusal(Send("POST", "/t/connect", "null", "application/json"), 400);
  EXPECT_EQ(EventIds(), (std::vector<int>{5}));
  // Not JSON, or JSON that does not fit the record: event 2.
  ExpectRefusal(Send("POST", "/t/connect", "{", "application/json"), 400);
  ASSERT_EQ(EventIds(), (std::vector<int>{2}));
  EXPECT_EQ(captured_.events[0].message, "Failed to read parameter \"ConnectBody body\" from the request body as JSON.");
  // The wording of the parse error is left open; it only has to be there.
  EXPECT_FALSE(captured_.events[0].error.empty());
  // Well-formed JSON, but a number does not fit the text member, so this fails as a read error
  // just like the broken text above.
  ExpectRefusal(Send("POST", "/t/connect", R"({"username":5})", "application/json"), 400);
  EXPECT_EQ(EventIds(), (std::vector<int>{2}));
  // A repeated member is read at each occurrence: a later good value does not hide a bad one.
  ExpectRefusal(Send("POST", "/t/connect", R"({"username":5,"username":"u"})", "application/json"), 400);
  EXPECT_EQ(EventIds(), (std::vector<int>{2}));
  // Has to come before the next Send, which succeeds and adds a call.
  EXPECT_EQ(counter_.calls, before);
  // The names differ only in case and count as one member, so the last of the three values, c, is
  // kept.
  EXPECT_EQ(Body(Send("POST", "/t/connect", R"({"username":"a","USERNAME":"b","username":"c"})", "application/json")),
            (Json{{"username", "c"}}));
}

TEST_F(RouterTest, ARequestWithoutABodyIsNeverRefusedForItsContentType) {
  struct Case {
    const char* method;
    const char* target;
    const char* content_type;
    int status;
    std::vector<int> events;
  };
  // Send puts no Content-Length on an empty body, and the type must then be ignored. What remains
  // is each route's answer to a missing body: 200 where it is optional or not taken, 422 from the
  // upload handler, 400 with event 5 for RequiredBody and 400 with event 4 for DeclaredBody.
  const Case cases[] = {
      {"PUT", "/t/source?server_id=3", "text/plain", 200, {}},
      {"PUT", "/t/source?server_id=3", "application/x-www-form-urlencoded", 200, {}},
      {"POST", "/t/settings", "text/plain", 200, {}},
      {"POST", "/t/upload", "text/plain", 422, {}},
      {"POST", "/t/upload", "application/json", 422, {}},
      {"POST", "/t/connect", "text/plain", 400, {5}},
      {"DELETE", "/t/pin", "text/plain", 400, {4}},
      {"GET", "/t/coverage?server_id=1", "text/plain", 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.content_type);
    EXPECT_EQ(Send(c.method, c.target, "", c.content_type).status, c.status);
    EXPECT_EQ(EventIds(), c.events);
  }
}

TEST_F(RouterTest, OptionalJsonBodyAndItsOrderAmongValues) {
  EXPECT_EQ(Body(Send("PUT", "/t/source?server_id=3")), (Json{{"server_id", 3}, {"has_body", false}, {"epg_url", nullptr}}));
  // For an optional body the literal null equals no body, whereas the required body of /t/connect
  // refuses it with event 5.
  EXPECT_EQ(Body(Send("PUT", "/t/source?server_id=3", "null", "application/json"))["has_body"], false);
  EXPECT_EQ(Body(Send("PUT", "/t/source?server_id=", R"({"epg_url":"u"})", "application/json")),
            (Json{{"server_id", 0}, {"has_body", true}, {"epg_url", "u"}}));
  // A bad value is reported, the body still read, then 400.
  ExpectRefusal(Send("PUT", "/t/source", R"({"epg_url":"u"})", "application/json"), 400);
  EXPECT_EQ(EventIds(), (std::vector<int>{4}));
  // A body that fails after a failed value ends the request with the body's status.
  ExpectRefusal(Send("PUT", "/t/source?server_id=abc", "{}"), 415);
  EXPECT_EQ(EventIds(), (std::vector<int>{3, 6}));
  ExpectRefusal(Send("PUT", "/t/source?server_id=1", "{", "application/json"), 400);
  ASSERT_EQ(EventIds(), (std::vector<int>{2}));
  // The question mark after the type name marks the body as optional; the required ConnectBody is
  // logged without one.
  EXPECT_EQ(captured_.events[0].message, "Failed to read parameter \"EpgImportBody? body\" from the request body as JSON.");
}

TEST_F(RouterTest, BodyInAnotherCharsetIsReadAsText) {
  // The length is given because the text is full of zero bytes and would otherwise end after the
  // brace. Fifteen characters of two bytes each, low byte first, make 30; the value is é, stored
  // as E9 00.
  const std::string utf16le("{\0\"\0e\0p\0g\0_\0u\0r\0l\0\"\0:\0\"\0\xE9\0\"\0}\0", 30);
  EXPECT_EQ(Body(Send("PUT", "/t/source?server_id=1", utf16le, "application/json; charset=utf-16le"))["epg_url"],
            "\xC3\xA9");
  // The media type is fine, only the charset is unknown, so this counts as a failed read (400,
  // event 2) and not as a wrong type (415).
  ExpectRefusal(Send("PUT", "/t/source?server_id=1", "{}", "application/json; charset=no-such-thing"), 400);
  EXPECT_EQ(EventIds(), (std::vector<int>{2}));
}

TEST_F(RouterTest, DeclaredBodyMissingIsEventFour) {
  // DeclaredBody reports a missing body with the general event 4 and the words "from body";
  // RequiredBody uses event 5 for the same situation.
  ExpectRefusal(Send("DELETE", "/t/pin"), 400);
  ASSERT_EQ(EventIds(), (std::vector<int>{4}));
  EXPECT_EQ(captured_.events[0].message, "Required parameter \"VerifyPinRequest body\" was not provided from body.");
}

TEST_F(RouterTest, FreeFormJsonObjectBody) {
  // Nested values, nulls and the case of member names survive the round trip, but é is written
  // back as an escape, so the reply differs from the input byte for byte.
  EXPECT_EQ(Send("POST", "/t/settings", R"({"A":[1,{"b":null}],"c":"é"})", "application/json").body,
            R"({"A":[1,{"b":null}],"c":"\u00E9"})");
  // The handler gets an empty optional and answers with null itself.
  EXPECT_EQ(Send("POST", "/t/settings").body, "null");
  // An array is valid JSON but no object, so it fails as a read error.
  ExpectRefusal(Send("POST", "/t/settings", "[1]", "application/json"), 400);
  EXPECT_EQ(EventIds(), (std::vector<int>{2}));
}

TEST_F(RouterTest, UploadedFile) {
  const std::string multipart =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"FILE\"; filename=\"list.m3u\"\r\n"
      "Content-Type: audio/x-mpegurl\r\n\r\n#EXTM3U\r\n#EXTINF:-1,A\r\nhttp://a\r\n--XyZ--\r\n";
  EXPECT_EQ(Body(Send("POST", "/t/upload", multipart, "multipart/form-data; boundary=\"XyZ\"")),
            (Json{{"file_name", "list.m3u"}, {"content", "#EXTM3U\r\n#EXTINF:-1,A\r\nhttp://a"}}));
  // No body: the handler answers the missing file itself.
  EXPECT_EQ(Send("POST", "/t/upload").status, 422);
  // A form without that file part.
  const std::string no_file = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--";
  EXPECT_EQ(Send("POST", "/t/upload", no_file, "multipart/form-data; boundary=b").status, 422);
  // A URL-encoded form is a form, but it holds no files.
  EXPECT_EQ(Send("POST", "/t/upload", "file=x", "application/x-www-form-urlencoded").status, 422);
  EXPECT_TRUE(captured_.events.empty());
  // The binder refuses a body of another type, or without a type, and logs it.
  ExpectRefusal(Send("POST", "/t/upload", "x"), 415);
  EXPECT_EQ(EventIds(), (std::vector<int>{7}));
  ExpectRefusal(Send("POST", "/t/upload", "{}", "application/json"), 415);
  ASSERT_EQ(EventIds(), (std::vector<int>{7}));
  EXPECT_EQ(captured_.events[0].message, "Expected a supported form media type but got \"application/json\".");
  // Broken multipart bodies.
  ExpectRefusal(Send("POST", "/t/upload", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc",
                     "multipart/form-data; boundary=b"),
                400);
  EXPECT_EQ(EventIds(), (std::vector<int>{1}));
  // The part has no Content-Disposition header and thus no name.
  ExpectRefusal(Send("POST", "/t/upload", "--b\r\nX-Nothing: 1\r\n\r\nabc\r\n--b--", "multipart/form-data; boundary=b"), 400);
  ASSERT_EQ(EventIds(), (std::vector<int>{8}));
  EXPECT_EQ(captured_.events[0].message, "Failed to read parameter \"UploadedFile? file\" from the request body as form.");
  // Without a boundary parameter the body cannot be split into parts.
  ExpectRefusal(Send("POST", "/t/upload", "abc", "multipart/form-data"), 400);
  EXPECT_EQ(EventIds(), (std::vector<int>{8}));
}

TEST_F(RouterTest, PlainRecordRepliesUseTheHttpSettings) {
  const auto reply = Send("GET", "/t/resume");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"position_ms":5,"duration_ms":null})");
  EXPECT_EQ(Send("GET", "/t/echo?text=a%26b").body, R"({"status":"started","url":"a&b"})");
  EXPECT_EQ(AppJsonContext::Write(EpgImportResponse{"started", "a&b"}), R"({"status":"started","url":"a\u0026b"})");
}

TEST_F(RouterTest, HealthRouteHasNoParameters) {
  // The unknown query key must be ignored, as the route binds nothing. "blue" comes from the Map
  // call in the fixture.
  const auto reply = Send("GET", "/health?anything=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"status":"ok","version":"1.0.0","instance":"blue"})");
  EXPECT_EQ(HttpJson::Write(HealthRoute::Reply("")), R"({"status":"ok","version":"1.0.0","instance":""})");
}

TEST_F(RouterTest, BindingEventsStayOffStandardOutputWithoutTracing) {
  std::vector<std::string> lines;
  // The sink keeps a reference to the local lines, so it has to be replaced before this test
  // returns.
  host::SetLogSinkForTests([&lines](std::string_view line) { lines.emplace_back(line); });
  Router quiet;  // no event sink: events become trace lines, and tracing is off in tests
  quiet.Get("/v", [](std::int64_t) { return JsonResults::Node(std::nullopt); }, RequiredLong("server_id"));
  host::Request request;
  request.method = "GET";
  request.path = "/v";
  // Shows that binding really failed; otherwise the empty list below would prove nothing. EXPECT
  // lets the test run on after a failure, so the sink is still reset.
  EXPECT_EQ(quiet.Dispatch(request).status, 400);
  host::SetLogSinkForTests({});
  EXPECT_TRUE(lines.empty());
}

TEST_F(RouterTest, CancellationReachesTheHandler) {
  Router router;
  bool seen = false;
  router.Get("/wait", [&seen](std::stop_token token) {
    seen = token.stop_requested();
    return JsonResults::Node(std::nullopt);
  }, Cancel());
  std::stop_source source;
  host::Request request;
  request.method = "GET";
  request.path = "/wait";
  request.cancel = source.get_token();
  // The token shares its state with the source, so a stop requested after the token was copied is
  // still seen. The router must call the handler even though the request is already cancelled.
  source.request_stop();
  EXPECT_EQ(router.Dispatch(request).status, 200);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace morvanta::contract

namespace morvanta::contract {
namespace {

TEST(RouterBodyCaps, EachRouteDeclaresTheLongestBodyItTakes) {
  Router router;
  auto g = router.Group("/c");
  g.Post("/small", [] { return host::Reply::Status(204); });
  // The cap belongs to the method and path together: the PUT on the same path below keeps the
  // default.
  g.Post("/upload", [] { return host::Reply::Status(204); }).MaxBodyBytes(kUploadMaxBodyBytes);
  g.Put("/upload", [] { return host::Reply::Status(204); });
  // body_skipped stands for a host that left the body unread; the body itself is then empty.
  auto request = [](std::string method, std::string path, std::string body = {}, bool skipped = false) {
    host::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.body_skipped = skipped;
    return r;
  };
  struct Case {
    const char* method;
    const char* path;
    std::uint64_t cap;
  };
  // A path or method without a route has a cap of 0, and the method is compared regardless of
  // case.
  const Case caps[] = {{"POST", "/c/small", kDefaultMaxBodyBytes}, {"POST", "/c/upload", kUploadMaxBodyBytes},
                       {"PUT", "/c/upload", kDefaultMaxBodyBytes}, {"post", "/c/upload", kUploadMaxBodyBytes},
                       {"GET", "/c/upload", 0},                   {"POST", "/nothing", 0}};
  for (const auto& c : caps) EXPECT_EQ(router.MaxBodyBytes(request(c.method, c.path)), c.cap) << c.method << c.path;

  // The cap is inclusive: a body of exactly that size passes and one byte more gives 413. The
  // upload route then takes that longer body, which needs its cap to be the larger one.
  EXPECT_EQ(router.Dispatch(request("POST", "/c/small", std::string(kDefaultMaxBodyBytes, 'x'))).status, 204);
  EXPECT_EQ(router.Dispatch(request("POST", "/c/small", std::string(kDefaultMaxBodyBytes + 1, 'x'))).status, 413);
  EXPECT_EQ(router.Dispatch(request("POST", "/c/upload", std::string(kDefaultMaxBodyBytes + 1, 'x'))).status, 204);
  // The body is empty here, so the flag alone must bring about the 413.
  EXPECT_EQ(router.Dispatch(request("POST", "/c/small", {}, true)).status, 413);
  // A body left unread does not hide a missing route or method.
  EXPECT_EQ(router.Dispatch(request("POST", "/nothing", {}, true)).status, 404);
  EXPECT_EQ(router.Dispatch(request("GET", "/c/small", {}, true)).status, 405);
}

TEST(RouterStreams, OnlyTheRoutesDeclaredToOpenStreamsAreNamedSo) {
  Router router;
  auto g = router.Group("/s");
  // The mark applies to this GET only; the POST on the same path stays without it.
  g.Get("/segment", [] { return host::Reply::Status(204); }).OpensStream();
  g.Post("/segment", [] { return host::Reply::Status(204); });
  g.Get("/{id:long}/frame", [](std::int64_t) { return host::Reply::Status(204); }, RequiredLong("id")).OpensStream();
  g.Get("/playlist", [] { return host::Reply::Status(204); });
  struct Case {
    const char* method;
    const char* path;
    bool streams;
  };
  // /s/x/frame fails the long constraint, so no route matches and the answer is false, as it is
  // for an unknown path.
  const Case cases[] = {{"GET", "/s/segment", true},  {"get", "/s/segment", true},  {"POST", "/s/segment", false},
                        {"GET", "/s/7/frame", true},  {"GET", "/s/x/frame", false}, {"GET", "/s/playlist", false},
                        {"GET", "/nothing", false}};
  for (const auto& c : cases) {
    host::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(router.OpensStream(r), c.streams) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace morvanta::contract
