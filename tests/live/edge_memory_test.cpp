/*
 * Runs EdgeMemory against a fake HTTP provider whose stream address redirects to an edge address
 * with a token, and checks which of the two Reachable hands back. A call resolves the redirect,
 * consults the account's stored capability row, and measures the edge if that row is missing or
 * stale. The fixture drives both time limits, five minutes for a resolved address and seven days
 * for a row, with a manual clock. Request counts matter as much as return values, since they tell
 * a remembered answer from a new one.
 */
#include "live/edge_memory.h"

#include <gtest/gtest.h>

#include <map>

#include "data/preferences.h"
#include "live_proxy_test_support.h"
#include "support/fake_provider.h"

namespace morvanta::live {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

FakeReply OneByte(int status) { return FakeReply::Text("x", "video/mp2t", status); }

class EdgeMemoryTest : public ::testing::Test {
 protected:
  // Server 1 is the account that the tests and the stored rows refer to. The two routes form the
  // normal path, a redirect and then a one-byte 206; a test changes the scenario by calling Route
  // again for the same path.
  EdgeMemoryTest() {
    database_.db.Execute("INSERT INTO servers(id, name, server_url) VALUES (1, 'a', 'http://a')");
    provider_.Route("/live/u/p/1.ts", FakeReply::Redirect(provider_.Url("/edge/1.ts?token=abc")));
    provider_.Route("/edge/1.ts", OneByte(206));
  }
  std::string Origin() { return provider_.Url("/live/u/p/1.ts"); }
  std::string Edge() { return provider_.Url("/edge/1.ts?token=abc"); }
  // The stored "edge_token_reuse" row as "allowed|age|detail", or "" when none.
  std::string Stored() {
    auto row = database_.db.QuerySingle(
        "SELECT allowed, measured_at, detail FROM server_capabilities WHERE server_id=1 AND capability='edge_token_reuse'");
    if (!row) return "";
    // Reports the row's age instead of its time, so expected strings stay valid however far the
    // clock has moved: "1|0|..." means allowed and measured at the current second.
    return std::to_string((*row)["allowed"].get<int64_t>()) + "|" +
           std::to_string(clock_.UnixSeconds() - (*row)["measured_at"].get<int64_t>()) + "|" +
           (*row)["detail"].get<std::string>();
  }
  // Back-dates the row against the manual clock. The detail 'test' marks a planted row, so a test
  // can tell whether EdgeMemory has overwritten it.
  void Store(int allowed, int64_t age_seconds) {
    database_.db.Execute(
        "INSERT OR REPLACE INTO server_capabilities (server_id, capability, allowed, measured_at, detail) "
        "VALUES (1, 'edge_token_reuse', @p0, @p1, 'test')",
        {allowed, clock_.UnixSeconds() - age_seconds});
  }
  std::size_t Requests(std::string_view path) { return provider_.RequestCount(path); }

  // Declaration order is construction order: the database and clock must exist before
  // capabilities_, and the resolver and capabilities_ before memory_.
  MigratedDatabase database_;
  host::ManualClock clock_;
  testing::FakeProvider provider_;
  HttpEdgeResolver resolver_{ProviderClients().CreateClient(host::HttpClientNames::kEdgeResolver)};
  ProviderCapabilities capabilities_{database_.db, clock_};
  EdgeMemory memory_{resolver_, capabilities_, clock_};
};

TEST_F(EdgeMemoryTest, ResolvesMeasuresAndRemembersTheEdge) {
  for (std::string_view other : {"rtmp://tv.example/live/1", "/home/user/film.mkv", "file:///etc/passwd"})
    EXPECT_EQ(memory_.Reachable(1, std::string(other), {}), other);
  EXPECT_EQ(Requests(""), 0u);

  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Edge());
  EXPECT_EQ(Requests("/live/u/p/1.ts"), 1u);
  EXPECT_EQ(Requests("/edge/1.ts"), 1u);
  // The latest request is the measurement of the edge. Range bounds are inclusive, so 0-0 asks for
  // exactly one byte.
  EXPECT_EQ(provider_.LastRequest().Header("Range"), "bytes=0-0");
  EXPECT_EQ(Stored(), "1|0|" + std::string(Capabilities::kReuseAllowedDetail));

  clock_.Advance(4min + 59s);  // still fresh: no request at all
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Edge());
  EXPECT_EQ(Requests(""), 2u);
  // The limit is exact: 299 s is fresh, 299 + 1 = 300 s is not.
  clock_.Advance(1s);  // resolved again; the capability is known, so not measured again
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Edge());
  EXPECT_EQ(Requests("/live/u/p/1.ts"), 2u);
  EXPECT_EQ(Requests("/edge/1.ts"), 1u);
}

TEST_F(EdgeMemoryTest, ARefusedAccountGetsTheOriginalUntilTheRowIsStale) {
  // Seven days are 604,800 s, so this refusal is one second short of expiring and still settles
  // the answer without a request.
  Store(0, 604799);
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Origin());
  EXPECT_EQ(Requests(""), 0u);
  Store(0, 604800);  // seven days old: unknown again, so resolved and measured
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Edge());
  EXPECT_EQ(Requests(""), 2u);
  EXPECT_EQ(Stored(), "1|0|" + std::string(Capabilities::kReuseAllowedDetail));
}

TEST_F(EdgeMemoryTest, EdgeAnswersDecideTheMeasurement) {
  // Three outcomes are covered: a served byte stores "allowed", an empty 200 or a 403 stores
  // "refused" and falls back to the origin, and a 404 stores nothing while the edge is still used.
  struct Case {
    std::string_view name;
    FakeReply edge;
    bool edge_used;
    std::string stored;
  };
  const Case cases[] = {
      {"206 with one byte", OneByte(206), true, "1|0|" + std::string(Capabilities::kReuseAllowedDetail)},
      {"200 with one byte", OneByte(200), true, "1|0|" + std::string(Capabilities::kReuseAllowedDetail)},
      {"200 and empty", FakeReply::Text("", "video/mp2t"), false,
       "0|0|" + std::string(Capabilities::kReuseRefusedDetail)},
      {"403", FakeReply::Status(403), false, "0|0|" + std::string(Capabilities::kReuseRefusedDetail)},
      {"404", FakeReply::Status(404), true, ""},
  };
  for (const auto& c : cases) {
    // Both memories must be cleared. A leftover row would suppress the next measurement, and a
    // remembered address would suppress the next resolution.
    database_.db.Execute("DELETE FROM server_capabilities");
    memory_.ForgetAll();
    provider_.Route("/edge/1.ts", c.edge);
    EXPECT_EQ(memory_.Reachable(1, Origin(), {}), c.edge_used ? Edge() : Origin()) << c.name;
    EXPECT_EQ(Stored(), c.stored) << c.name;
  }
}

TEST_F(EdgeMemoryTest, OnlyRealRedirectsToWebAddressesCount) {
  struct Case {
    std::string_view name;
    FakeReply origin;
    std::string expected;  // "" stands for the original address
  };
  // The relative case climbs from /live/u/p/ three levels to the root and then enters /edge/. The
  // upper-case case comes back normalised, with port 80 dropped. The 303 is passed over although
  // its Location is the usable edge address.
  const Case cases[] = {
      {"relative Location", FakeReply::Redirect("../../../edge/1.ts?token=abc", 307), Edge()},
      {"upper-case scheme and host, default port", FakeReply::Redirect("HTTP://LOCALHOST:80/x.ts", 301),
       "http://localhost/x.ts"},
      {"303", FakeReply::Redirect(Edge(), 303), ""},
      {"200", OneByte(200), ""},
      {"no Location", FakeReply::Status(302), ""},
      {"file:", FakeReply::Redirect("file:///etc/passwd", 302), ""},
      {"rtmp:", FakeReply::Redirect("rtmp://127.0.0.1/live", 308), ""},
  };
  Store(1, 0);  // known: nothing is measured here
  for (const auto& c : cases) {
    // The clock stands still here, so without this the previous case's address would still be
    // fresh and the new route would not be asked.
    memory_.ForgetAll();
    provider_.Route("/live/u/p/1.ts", c.origin);
    EXPECT_EQ(memory_.Reachable(1, Origin(), {}), c.expected.empty() ? Origin() : c.expected) << c.name;
  }
  EXPECT_EQ(Requests("/edge/1.ts"), 0u);
  // A failed connection gives back the address that was asked for instead of an exception.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::FakeProvider::UnusedPort()) + "/1.ts";
  EXPECT_EQ(memory_.Reachable(1, unreachable, {}), unreachable);
}

TEST_F(EdgeMemoryTest, SingleLineAccountsAndSwitchedOffLearning) {
  // With single_line set, the edge is used without being measured, so no row appears either.
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}, /*single_line=*/true), Edge());
  EXPECT_EQ(Requests("/edge/1.ts"), 0u);
  EXPECT_EQ(Stored(), "");

  // Drops the edge remembered by the call above, which would otherwise answer the next one.
  memory_.ForgetAll();
  ASSERT_EQ(data::Preferences::Write(database_.db, data::Json{{"learn_capabilities", 0}}), std::nullopt);
  Store(0, 0);  // ignored while learning is off
  provider_.Route("/edge/1.ts", FakeReply::Status(403));
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Origin());
  // The planted row and the edge's 403 both say refused, so the returned address cannot tell them
  // apart; this one request proves that the edge was measured.
  EXPECT_EQ(Requests("/edge/1.ts"), 1u);
  EXPECT_EQ(Stored(), "0|0|test");  // nothing written
}

// Resolves every address to "<address>/edge" without a network, counting the questions.
class CountingResolver final : public IEdgeResolver {
 public:
  std::optional<std::string> Location(std::string_view address, std::chrono::milliseconds, std::stop_token) override {
    ++asked[std::string(address)];
    return std::string(address) + "/edge";
  }
  Capability Serves(std::string_view, std::chrono::milliseconds, std::stop_token) override {
    return Capability::Allowed;
  }
  std::map<std::string, int> asked;
};

TEST_F(EdgeMemoryTest, TrimsAtThe501stEntry) {
  // Barely five minutes pass in this test, so the row stays valid and the capability is known
  // throughout.
  Store(1, 0);
  auto address = [](int i) { return "http://h/" + std::to_string(i); };
  {
    CountingResolver resolver;
    EdgeMemory memory{resolver, capabilities_, clock_};
    for (int i = 0; i <= 500; ++i) {  // all fresh: the 501st pushes out the single oldest
      memory.Reachable(1, address(i), {});
      // Gives each entry its own age, which makes address(0) the single oldest.
      clock_.Advance(1ms);
    }
    // Address 1 has to be asked before address 0. Asking for 0 adds it again as a 501st entry,
    // which would push out 1, by then the oldest.
    memory.Reachable(1, address(1), {});
    memory.Reachable(1, address(0), {});
    EXPECT_EQ(resolver.asked[address(0)], 2);
    EXPECT_EQ(resolver.asked[address(1)], 1);
  }
  {
    CountingResolver resolver;
    EdgeMemory memory{resolver, capabilities_, clock_};
    // These 300 share one instant and are exactly five minutes old after the jump, hence stale.
    // The next loop adds 201 more, reaching 501 on its last step.
    for (int i = 0; i < 300; ++i) memory.Reachable(1, address(i), {});
    clock_.Advance(5min);
    for (int i = 300; i <= 500; ++i) {  // stale entries exist: all of them go, the fresh ones stay
      memory.Reachable(1, address(i), {});
      clock_.Advance(1ms);
    }
    memory.Reachable(1, address(300), {});
    EXPECT_EQ(resolver.asked[address(300)], 1);
  }
}

TEST_F(EdgeMemoryTest, ForgettingAnEdgeForgetsWhatRedirectedToIt) {
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Edge());
  memory_.Forget(Edge());
  EXPECT_EQ(memory_.Reachable(1, Origin(), {}), Edge());
  // The returned edge is the same whether or not Forget worked; the second origin request is what
  // shows that the entry was dropped.
  EXPECT_EQ(Requests("/live/u/p/1.ts"), 2u);
}

}  // namespace
}  // namespace morvanta::live
