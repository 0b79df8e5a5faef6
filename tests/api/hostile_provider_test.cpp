// A hostile playlist provider against the running back end. The account's own provider stands on
// this machine (a loopback port) and keeps playing; its playlist lines, redirects and segment
// addresses that point at another loopback listener (another service on this machine) are never
// fetched, bare paths are never opened, a token is good only on the route that made it, and the
// provider's text reaches neither a log line nor a reply header raw.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "support/fake_provider.h"
#include "support/media_fixtures.h"
#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string Entry(std::string_view name, std::string_view url) {
  return "#EXTINF:-1 group-title=\"All\"," + std::string(name) + "\n" + std::string(url) + "\n";
}

// The value of query item `name` in a local address.
std::string QueryValue(const std::string& address, std::string_view name) {
  const std::string key = "&" + std::string(name) + "=";
  const auto query = address.find('?');
  if (query == std::string::npos) return "";
  const std::string text = "&" + address.substr(query + 1);
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto end = text.find('&', at + key.size());
  return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// Path and query of a local address.
std::string Target(const std::string& address) {
  const auto scheme = address.find("://");
  const auto path = address.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? "/" : address.substr(path);
}

std::vector<std::string> AddressLines(const std::string& playlist) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < playlist.size()) {
    auto end = playlist.find('\n', start);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(start, end - start);
    if (!line.empty() && line[0] != '#') lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

class HostileProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another service of this machine: it must never see a request.
    other_.Route("/*", FakeReply::Text("secret of another service"));
    const std::string elsewhere = other_.Url("/health");

    provider_.Route("/good.m3u8", FakeReply::Text("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg1.ts\n#EXTINF:2,\n" +
                                                      elsewhere + "\n",
                                                  "application/vnd.apple.mpegurl"));
    provider_.Route("/seg1.ts", [](const FakeRequest&) {
      FakeReply reply = FakeReply::Text(std::string(4096, 'G'), "video/mp2t\rX-Injected: yes");
      return reply;
    });
    provider_.Route("/hop.m3u8", FakeReply::Redirect(elsewhere));
    // A film that redirects, once to another service and twice on to the provider's own film.
    provider_.Route("/film-hop.mkv", FakeReply::Redirect(other_.Url("/film.mkv")));
    provider_.Route("/film-edge.mkv", FakeReply::Redirect("/edge/1.mkv", 301));
    provider_.Route("/edge/1.mkv", FakeReply::Redirect(provider_.Url("/films/edge.mkv"), 307));
    provider_.Route("/films/edge.mkv", [](const FakeRequest&) {
      FakeReply reply = FakeReply::Text("", "video/x-matroska");
      reply.file = MediaFixtures::H264AacSubripMkv();
      return reply;
    });
    provider_.Route("/chatter.m3u8", FakeReply::Text("\x1B[31mPWNED\x07 not a playlist", "text/plain"));
    provider_.Route("/list.m3u", FakeReply::Text("#EXTM3U\n" + Entry("Good", provider_.Url("/good.m3u8")) +
                                                     Entry("Elsewhere", other_.Url("/index.m3u8")) +
                                                     Entry("Hop", provider_.Url("/hop.m3u8")) +
                                                     Entry("Chatter", provider_.Url("/chatter.m3u8")) +
                                                     Entry("Path", MediaFixtures::H264AacSubripMkv().string()) +
                                                     Entry("Film", other_.Url("/film.mp4")) +
                                                     Entry("FilmHop", provider_.Url("/film-hop.mkv")) +
                                                     Entry("FilmEdge", provider_.Url("/film-edge.mkv")),
                                                 "audio/x-mpegurl"));
    const HttpResult imported =
        backend_.Post("/api/m3u/import-url", Json{{"url", provider_.Url("/list.m3u")}}.dump());
    ASSERT_EQ(imported.status, 200) << imported.body;
    server_ = Json::parse(imported.body)["server_id"];
    data::Database db(backend_.DatabasePath());
    for (const auto& row : db.Query("SELECT stream_id, name FROM channels WHERE server_id=@p0", {server_}))
      ids_[row["name"].get<std::string>()] = row["stream_id"].get<std::int64_t>();
    ASSERT_EQ(ids_.size(), 8u);
  }

  // The channel's entry playlist as the player fetches it.
  HttpResult Play(std::string_view name) {
    const HttpResult signed_reply = backend_.Get("/api/streams/signed/live/" + std::to_string(ids_.at(std::string(name))) +
                                                 "?server_id=" + std::to_string(server_));
    EXPECT_EQ(signed_reply.status, 200) << signed_reply.body;
    return backend_.Get(Target(Json::parse(signed_reply.body)["url"].get<std::string>()));
  }

  static std::string Code(const HttpResult& reply) {
    const auto body = Json::parse(reply.body, nullptr, false);
    return body.is_object() ? body.value("code", "") : "";
  }

  FakeProvider provider_;
  FakeProvider other_;
  RunningBackend backend_;
  std::int64_t server_ = 0;
  std::map<std::string, std::int64_t> ids_;
};

TEST_F(HostileProvider, OnlyTheAccountsOwnPlaceOnThisMachineIsFetched) {
  // The account's own provider on this machine plays: its playlist and its segment.
  const HttpResult good = Play("Good");
  ASSERT_EQ(good.status, 200) << good.body;
  const auto lines = AddressLines(good.body);
  ASSERT_EQ(lines.size(), 2u) << good.body;
  const HttpResult segment = backend_.Get(Target(lines[0]));
  EXPECT_EQ(segment.status, 200);
  EXPECT_NE(segment.body.find(std::string(4096, 'G')), std::string::npos);  // sent chunked
  // The provider's Content-Type held a bare CR: the reply names the default type instead.
  EXPECT_EQ(segment.Header("Content-Type"), "video/mp2t");
  EXPECT_FALSE(segment.Header("X-Injected"));

  // A segment line, a playlist line and a redirect that lead to another listener on this machine
  // fail as unreachable without a request reaching it.
  const HttpResult cut = backend_.Get(Target(lines[1]));
  EXPECT_EQ(cut.status, 502);
  EXPECT_EQ(Code(cut), "live.stream_cut");
  for (const char* name : {"Elsewhere", "Hop"}) {
    const HttpResult refused = Play(name);
    EXPECT_EQ(refused.status, 502) << name;
    EXPECT_EQ(Code(refused), "live.channel_unreachable") << name << " " << refused.body;
  }
  EXPECT_EQ(provider_.RequestCount("/hop.m3u8"), 1u);

  // The media engine holds its own connections to the same rule: a film on the other listener is
  // refused before libav connects.
  const HttpResult film = backend_.Send("POST", "/api/streams/remux/start/" + std::to_string(server_) + "/movie/" +
                                                    std::to_string(ids_.at("Film")));
  EXPECT_NE(film.status, 200) << film.body;

  // A bare path names a real film on this machine, which opens if anything opens it: it is not
  // played, converted, recorded or probed.
  const std::string path_id = std::to_string(ids_.at("Path"));
  const HttpResult path_entry = Play("Path");
  EXPECT_EQ(path_entry.status, 404);
  EXPECT_EQ(Code(path_entry), "playback.channel_has_no_address");
  for (const std::string& target : {"/api/streams/remux/start/" + std::to_string(server_) + "/movie/" + path_id,
                                    "/api/recordings/start/" + std::to_string(server_) + "/live/" + path_id}) {
    const HttpResult refused = backend_.Send("POST", target);
    EXPECT_GE(refused.status, 400) << target << " " << refused.body;
  }
  const HttpResult path_tracks = backend_.Get("/api/streams/tracks/" + std::to_string(server_) + "/live/" + path_id);
  EXPECT_EQ(path_tracks.body.find("eng"), std::string::npos) << path_tracks.body;
  EXPECT_EQ(path_tracks.body.find("Forced"), std::string::npos) << path_tracks.body;

  EXPECT_EQ(other_.RequestCount(), 0u);
}

TEST_F(HostileProvider, FilmRedirectsAreJudgedBeforeTheyAreFollowed) {
  const std::string start = "/api/streams/remux/start/" + std::to_string(server_) + "/movie/";
  // A hop to another service on this machine: the film is unreachable, and not even the hop's
  // request reaches that service.
  const HttpResult refused = backend_.Send("POST", start + std::to_string(ids_.at("FilmHop")));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(Code(refused), "playback.could_not_start") << refused.body;
  EXPECT_EQ(other_.RequestCount(), 0u);

  // Two hops within the account's own place: the film is still probed and plays.
  const HttpResult tracks =
      backend_.Get("/api/streams/tracks/" + std::to_string(server_) + "/live/" + std::to_string(ids_.at("FilmEdge")));
  EXPECT_NE(tracks.body.find("eng"), std::string::npos) << tracks.body;
  const HttpResult started = backend_.Send("POST", start + std::to_string(ids_.at("FilmEdge")));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string session = Json::parse(started.body)["session_id"];
  Json status;
  for (int i = 0; i < 300; ++i) {
    status = Json::parse(backend_.Get("/api/streams/remux/" + session).body);
    if (status.value("produced_ms", 0) > 0 || !status.value("running", true)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(status.value("produced_ms", 0), 0) << status.dump();
  EXPECT_GE(provider_.RequestCount("/films/edge.mkv"), 1u);
  EXPECT_EQ(backend_.Send("DELETE", "/api/streams/remux/" + session).body, R"({"ok":true})");
}

TEST_F(HostileProvider, ATokenIsGoodOnlyOnTheRouteThatMadeIt) {
  const HttpResult good = Play("Good");
  ASSERT_EQ(good.status, 200) << good.body;
  const std::string segment = AddressLines(good.body).at(0);
  ASSERT_NE(segment.find("/api/streams/segment?"), std::string::npos) << segment;
  const std::string crossed = "/api/streams/variant.m3u8?u=" + QueryValue(segment, "u") +
                              "&e=" + QueryValue(segment, "e") + "&t=" + QueryValue(segment, "t");
  const HttpResult refused = backend_.Get(crossed);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Code(refused), "Link expired");
  EXPECT_EQ(provider_.RequestCount("/seg1.ts"), 0u);
  EXPECT_EQ(backend_.Get(Target(segment)).status, 200);
}

TEST_F(HostileProvider, ProviderTextReachesTheLogWithoutControlCharacters) {
  const HttpResult chatter = Play("Chatter");
  EXPECT_EQ(chatter.status, 502);
  EXPECT_EQ(Code(chatter), "live.address_unexpected");
  // The line is written before the reply is sent.
  const auto logged = backend_.process().WaitForLine("[live] playlist");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("PWNED"), std::string::npos) << *logged;
  for (const auto& line : backend_.Lines())
    for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
}

}  // namespace
}  // namespace morvanta::testing
