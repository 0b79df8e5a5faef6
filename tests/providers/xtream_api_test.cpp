/*
 * Checks the Xtream client's requests and how it sorts replies into causes of failure. The fixture
 * tests send real HTTP requests to a loopback provider, with injected faults or routes deciding
 * the reply, while the parse tests hand a body straight to `Parse`. Both end in the same kind of
 * answer: a cause, a status for refused requests, and a payload that exists only on success. A
 * successful answer also carries the original spelling of its numbers, which `XtreamValues::Text`
 * needs to give them back as the provider wrote them.
 */
#include "providers/xtream_api.h"
#include "providers/xtream_values.h"

#include <gtest/gtest.h>

#include "host/http_client_factory.h"
#include "providers/provider_identity.h"
#include "providers/xtream_values.h"
#include "support/fake_provider.h"

namespace morvanta::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::FakeRequest;

class XtreamApiTest : public ::testing::Test {
 protected:
  XtreamApiTest() {
    // Has to run before `Api` asks the factory for the named client, so that the client comes with
    // the provider settings that the request test checks.
    ProviderIdentity::ConfigureClients(factory_);
    provider_.ServeXtream("john", "secret");
  }

  // The provider API client as start-up configures it, or with a shorter time-out.
  XtreamApi Api(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto client = factory_.CreateClient(host::HttpClientNames::kXtreamApi);
    // The time-out is set on the client before it is moved into the API object, which owns it from
    // then on.
    if (timeout) client.SetTimeout(*timeout);
    return XtreamApi(std::move(client));
  }

  // An empty action, the default, asks for the account description.
  XtreamAnswer Fetch(XtreamApi& api, std::string_view action = "", std::stop_token stop = {}) {
    return api.Fetch(provider_.BaseUrl(), "john", "secret", action, {}, stop);
  }

  host::HttpClientFactory factory_;
  FakeProvider provider_;
};

TEST_F(XtreamApiTest, SendsTheExactRequest) {
  auto api = Api();
  provider_.Route("/player_api.php", FakeReply::Json("[]"));
  const XtreamPairs extra = {{"stream_id", "42"}, {"limit", "4"}};
  // The address ends in three slashes, yet the path expected below has just one. The user name and
  // password hold a blank, `&`, `/` and a two-byte letter that must be escaped, and a `~` that
  // must not.
  EXPECT_TRUE(api.Fetch(provider_.BaseUrl() + "///", "john doe", "p&ss/w\xC3\xB6rd~", "get_short_epg", extra, {})
                  .Succeeded());
  auto request = provider_.LastRequest();
  EXPECT_EQ(request.path, "/player_api.php");
  // The order is fixed: user name, password, action, then the extra pairs as given. The blank
  // becomes `%20` and not `+`, and the letter ö becomes its two UTF-8 bytes, `%C3%B6`.
  EXPECT_EQ(request.query,
            "username=john%20doe&password=p%26ss%2Fw%C3%B6rd~&action=get_short_epg&stream_id=42&limit=4");
  EXPECT_EQ(request.Header("User-Agent"), "VadeDazizi/1.0");
  EXPECT_EQ(request.Header("Accept-Encoding"), "gzip, deflate, br");

  api.Fetch(provider_.BaseUrl(), "a", "b", "", {}, {});
  // An empty action is still sent, as `action=` with nothing behind it.
  EXPECT_EQ(provider_.LastRequest().query, "username=a&password=b&action=");
}

TEST_F(XtreamApiTest, ClassifiesEveryKindOfAnswer) {
  auto api = Api();
  // Takes the reply by value and returns the changed copy, so a case can set encoding and cut
  // within the table.
  auto with = [](FakeReply reply, std::string encoding = "", FakeReply::Cut cut = FakeReply::Cut::None) {
    reply.encoding = std::move(encoding);
    reply.cut = cut;
    return reply;
  };
  // The status is filled in only for a refusal, where it decides the cause even if a body came
  // along. With a successful status the body decides: no text or `null` is Empty, a page that is
  // not JSON is Garbage. A body cut short counts as Unreachable, not as Garbage.
  struct Case {
    std::string name;
    std::optional<FakeReply> fault;  // none: the fixture server answers
    XtreamFailure cause;
    std::optional<int32_t> status;
  };
  const Case cases[] = {
      {"account description", std::nullopt, XtreamFailure::None, std::nullopt},
      {"401", FakeReply::Status(401), XtreamFailure::Refused, 401},
      {"403 with a body", FakeReply::Json(R"({"error":"banned"})", 403), XtreamFailure::Refused, 403},
      {"503 html page", FakeReply::Html(503), XtreamFailure::Refused, 503},
      {"html page with 200", FakeReply::Html(200), XtreamFailure::Garbage, std::nullopt},
      {"204 without body", FakeReply::Status(204), XtreamFailure::Empty, std::nullopt},
      {"empty 200", FakeReply::Json(""), XtreamFailure::Empty, std::nullopt},
      {"blanks only", FakeReply::Json(" \r\n\t "), XtreamFailure::Empty, std::nullopt},
      {"byte-order mark only", FakeReply::Json("\xEF\xBB\xBF"), XtreamFailure::Empty, std::nullopt},
      {"null", FakeReply::Json(" null "), XtreamFailure::Empty, std::nullopt},
      {"empty array", FakeReply::Json("[]"), XtreamFailure::None, std::nullopt},
      {"object where a list is expected", FakeReply::Json(R"({"user_info":{"auth":0}})"), XtreamFailure::None,
       std::nullopt},
      {"gzip", with(FakeReply::Json(R"([{"a":1}])"), "gzip"), XtreamFailure::None, std::nullopt},
      {"deflate", with(FakeReply::Json(R"([{"a":1}])"), "deflate"), XtreamFailure::None, std::nullopt},
      {"brotli", with(FakeReply::Json(R"([{"a":1}])"), "br"), XtreamFailure::None, std::nullopt},
      {"truncated", with(FakeReply::Json(R"([{"a":1},{"b":2}])"), "", FakeReply::Cut::Truncate),
       XtreamFailure::Unreachable, std::nullopt},
      {"dropped", with(FakeReply::Json("[]"), "", FakeReply::Cut::Drop), XtreamFailure::Unreachable, std::nullopt},
      {"redirect followed", FakeReply::Redirect("/moved.php"), XtreamFailure::None, std::nullopt},
      {"redirect to a file", FakeReply::Redirect("file:///etc/passwd"), XtreamFailure::Unreachable, std::nullopt},
  };
  provider_.Route("/moved.php", FakeReply::Json(R"({"moved":true})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a fault comes first in the table, before any fault has been set on this
    // path.
    if (c.fault) provider_.InjectFault("/player_api.php", *c.fault);
    const auto answer = Fetch(api, "get_live_streams");
    EXPECT_EQ(answer.cause, c.cause);
    EXPECT_EQ(answer.status, c.status);
    // Payload and cause go together, so a caller may dereference the payload once the cause is
    // None.
    EXPECT_EQ(answer.payload != nullptr, c.cause == XtreamFailure::None);
  }
}

TEST_F(XtreamApiTest, ReadsTheFixtureRepliesOfEveryAction) {
  auto api = Api();
  const auto account = Fetch(api);
  ASSERT_TRUE(account.Succeeded());
  EXPECT_EQ((*account.payload)["user_info"]["auth"], 1);
  EXPECT_EQ((*account.payload)["server_info"]["xui"], true);

  for (std::string action : {"get_live_categories", "get_vod_categories", "get_series_categories",
                             "get_live_streams", "get_vod_streams", "get_series"}) {
    const auto answer = Fetch(api, action);
    // Asserted, because a failed answer has no payload for the next lines to read.
    ASSERT_TRUE(answer.Succeeded()) << action;
    EXPECT_TRUE(answer.payload->is_array()) << action;
    EXPECT_FALSE(answer.payload->empty()) << action;
  }
  const auto film = api.Fetch(provider_.BaseUrl(), "john", "secret", "get_vod_info", {{"vod_id", "1000"}}, {});
  ASSERT_TRUE(film.Succeeded());
  EXPECT_EQ(*film.payload, nlohmann::ordered_json::parse(R"({"info":[]})"));

  // Judging the content is the caller's task: a refused login is still an answer.
  const auto refused = api.Fetch(provider_.BaseUrl(), "john", "wrong", "", {}, {});
  // The provider reports the wrong password inside a normal reply, with `auth` 0, so the fetch
  // itself succeeds.
  ASSERT_TRUE(refused.Succeeded());
  EXPECT_EQ((*refused.payload)["user_info"]["auth"], 0);
}

TEST_F(XtreamApiTest, TellsItsOwnTimeOutFromCancellationAndUnreachableHosts) {
  provider_.Route("/player_api.php", FakeReply::Silent());
  auto impatient = Api(200ms);
  EXPECT_EQ(Fetch(impatient).cause, XtreamFailure::TimedOut);

  std::stop_source source;
  // The stop is requested from inside the handler, when the request has demonstrably arrived.
  // Cancellation thus hits a call that is waiting for its reply, without relying on a delay.
  provider_.Route("/player_api.php", [&](const FakeRequest&) {
    source.request_stop();
    return FakeReply::Silent();
  });
  auto api = Api();
  // Cancellation is returned as Unreachable and does not throw; TimedOut is kept for the client's
  // own time limit.
  EXPECT_EQ(Fetch(api, "", source.get_token()).cause, XtreamFailure::Unreachable);

  const std::string closed = "http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort());
  EXPECT_EQ(api.Fetch(closed, "john", "secret", "", {}, {}).cause, XtreamFailure::Unreachable);
}

TEST_F(XtreamApiTest, RefusesAddressesThatAreNotHttpWithoutReadingThem) {
  auto api = Api();
  for (std::string address : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1:70/"})
    EXPECT_EQ(api.Fetch(address, "john", "secret", "", {}, {}).cause, XtreamFailure::Unreachable) << address;
  // An address without any scheme is treated as a caller's mistake and throws, while a foreign
  // scheme is reported in the answer.
  EXPECT_THROW(api.Fetch("no scheme here", "john", "secret", "", {}, {}), std::invalid_argument);
  EXPECT_EQ(provider_.RequestCount(), 0u);
}

TEST(XtreamApiParse, ClassifiesBodies) {
  struct Case {
    std::string name, body;
    XtreamFailure cause;
  };
  // Only strict JSON passes: comments, trailing commas, single quotes and a second value are
  // Garbage. Byte-order marks, even repeated, and no-break spaces around the value are skipped.
  // Nesting is limited to 64 levels, so 65 fail, and a million open brackets must come back as
  // Garbage too; brackets inside strings do not count.
  const Case cases[] = {
      {"object", R"( {"a":[1,2]} )", XtreamFailure::None},
      {"string", R"("text")", XtreamFailure::None},
      {"number", "12.5", XtreamFailure::None},
      {"boolean", "false", XtreamFailure::None},
      {"marks then blanks", "\xEF\xBB\xBF\xEF\xBB\xBF [1]\n", XtreamFailure::None},
      {"no-break spaces around", "\xC2\xA0[1]\xC2\xA0", XtreamFailure::None},
      {"nothing", "", XtreamFailure::Empty},
      {"null", "null", XtreamFailure::Empty},
      {"comment", "[1] // note", XtreamFailure::Garbage},
      {"trailing comma", "[1,]", XtreamFailure::Garbage},
      {"two values", "[1] [2]", XtreamFailure::Garbage},
      {"single quotes", "{'a':1}", XtreamFailure::Garbage},
      {"64 levels", std::string(64, '[') + std::string(64, ']'), XtreamFailure::None},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), XtreamFailure::Garbage},
      {"brackets inside strings do not nest", R"(["[[[[", "\"{{{{"])", XtreamFailure::None},
      {"a million levels", std::string(1'000'000, '['), XtreamFailure::Garbage},
  };
  for (const auto& c : cases) {
    const auto answer = XtreamApi::Parse(c.body);
    EXPECT_EQ(answer.cause, c.cause) << c.name;
    EXPECT_EQ(answer.status, std::nullopt) << c.name;
  }
  // A single number is a complete answer; the payload need not be an array or object.
  EXPECT_EQ(*XtreamApi::Parse("12.5").payload, 12.5);
}

TEST(XtreamApiParse, NumbersReadAsTextKeepTheProvidersSpelling) {
  struct Case {
    const char* name;
    std::string body;
    // A null entry means that `Text` returns no value, which is expected for JSON null.
    std::vector<const char*> texts;  // Text of each element of the answer's array, or of the answer
  };
  // As numbers, 1.50 and 1.5 are equal, so the text can only come from the recorded spelling. The
  // same goes for `-0`, for `1E3` against `1e3`, and for the 24-digit number, which does not fit
  // into 64 bits; 18446744073709551615 is the largest that does.
  const Case cases[] = {
      {"fractions with trailing zeros", "[1.50, 0.00, 2.0, 1.5]", {"1.50", "0.00", "2.0", "1.5"}},
      {"signed zero", "[-0, 0, -0.0, -7]", {"-0", "0", "-0.0", "-7"}},
      {"exponents", "[1e3, 1E3, 2.5e-1, 1.0e+2]", {"1e3", "1E3", "2.5e-1", "1.0e+2"}},
      {"beyond 64 bits", "[123456789012345678901234, 18446744073709551615]",
       {"123456789012345678901234", "18446744073709551615"}},
      {"other values", R"(["1.50", true, null, {"a":1}])", {"1.50", "true", nullptr, "{\"a\":1}"}},
      {"a lone number", " 1.50 ", {"1.50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = XtreamApi::Parse(c.body);
    ASSERT_EQ(answer.cause, XtreamFailure::None);
    const auto* spellings = answer.spellings.get();
    // Holds pointers into the payload, not copies, so `answer` has to outlive the list.
    std::vector<const nlohmann::ordered_json*> nodes;
    if (answer.payload->is_array()) {
      for (const auto& node : *answer.payload) nodes.push_back(&node);
    } else {
      nodes.push_back(answer.payload.get());
    }
    ASSERT_EQ(nodes.size(), c.texts.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto text = XtreamValues::Text(nodes[i], spellings);
      // Null entries are handled separately, since comparing the result with a null `const char*`
      // would try to read text from it.
      if (c.texts[i] == nullptr) {
        EXPECT_EQ(text, std::nullopt) << i;
      } else {
        EXPECT_EQ(text, c.texts[i]) << i;
      }
    }
  }
}

TEST(XtreamApiParse, SpellingsFollowTheMembersThatHoldThem) {
  const auto answer = XtreamApi::Parse(
      R"({"user_info":{"auth":0.00,"rate":[1.10,{"x":2.50}]},"a":1.50,"a":1.5,"b":{"c":3.00},"b":{"c":3.0},"d":4.00,"d":[]})");
  ASSERT_EQ(answer.cause, XtreamFailure::None);
  // Constant on purpose: reading a member through a non-constant object would insert it if it were
  // absent.
  const auto& payload = *answer.payload;
  const auto* spellings = answer.spellings.get();
  EXPECT_EQ(XtreamValues::Text(&payload["user_info"]["auth"], spellings), "0.00");
  EXPECT_EQ(XtreamValues::Text(&payload["user_info"]["rate"][0], spellings), "1.10");
  EXPECT_EQ(XtreamValues::Text(&payload["user_info"]["rate"][1]["x"], spellings), "2.50");
  // A repeated member replaces the earlier value, and its spelling with it.
  EXPECT_EQ(XtreamValues::Text(&payload["a"], spellings), "1.5");
  // The whole object `b` was repeated, so the spelling recorded below the first one, `3.00`, must
  // be gone as well.
  EXPECT_EQ(XtreamValues::Text(&payload["b"]["c"], spellings), "3.0");
  // Here the number 4.00 was replaced by an array. A spelling left over from it would make this
  // read `4.00`.
  EXPECT_EQ(XtreamValues::Text(&payload["d"], spellings), "[]");
  // Without the answer's spellings a number reads as its compact text.
  EXPECT_EQ(XtreamValues::Text(&payload["user_info"]["auth"]), "0.0");
}

TEST(XtreamApiParse, LoneSurrogatesBecomeTheReplacementCharacter) {
  const auto answer = XtreamApi::Parse(R"([{"title":"A \ud83d","plot":"\udc00B","ok":"\ud83d\ude00","raw":"\\ud83d"}])");
  ASSERT_EQ(answer.cause, XtreamFailure::None);
  const auto& item = (*answer.payload)[0];
  EXPECT_EQ(item["title"], "A \xEF\xBF\xBD");
  // The literal is split because `B` is also a hexadecimal digit and would otherwise be read as
  // part of the escape before it.
  EXPECT_EQ(item["plot"], "\xEF\xBF\xBD" "B");
  EXPECT_EQ(item["ok"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(item["raw"], "\\ud83d");
}

}  // namespace
}  // namespace morvanta::providers
