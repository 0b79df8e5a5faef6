/*
 * Covers how the audio and subtitle tracks, running time and languages of a film or episode are
 * found. Small readers first turn loosely typed provider JSON into text, numbers and durations.
 * The discovery tests then put a fake account into the database and follow the sources in turn:
 * stored columns, the provider's item information, the media file itself, and what an earlier
 * stream left in the track memory. The catalogue tests sit on top, reducing discovered tracks to
 * language codes and storing them so that later calls need no request.
 */
#include "live/track_discovery.h"

#include <gtest/gtest.h>

#include <map>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/http_client_factory.h"
#include "live/track_catalogue.h"
#include "live_test_support.h"
#include "providers/xtream_api.h"
#include "support/fake_provider.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"

namespace morvanta::live {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::FakeRequest;
using testing::LoopbackFileServer;
using testing::MediaFixtures;

TEST(TrackDiscoveryReaders, TextNumberNumericFalsy) {
  struct Case {
    std::string_view json;
    std::optional<std::string> text;
    std::optional<int64_t> number;
    bool falsy;
  };
  // Text keeps surrounding spaces, while Number trims them and takes whole numbers only, so 4.5
  // and 0.0 give none. Falsy covers null, false, numeric zero, empty text and empty containers;
  // the text "0" is not falsy although the number 0 is.
  const Case kCases[] = {
      {R"("abc")", "abc", std::nullopt, false},
      {R"(" 42 ")", " 42 ", 42, false},
      {"42", "42", 42, false},
      {"-7", "-7", -7, false},
      {"4.5", "4.5", std::nullopt, false},
      {"0", "0", 0, true},
      {"0.0", "0.0", std::nullopt, true},
      {R"("0")", "0", 0, false},
      {R"("")", "", std::nullopt, true},
      {"[]", "[]", std::nullopt, true},
      {"{}", "{}", std::nullopt, true},
      {"[1]", "[1]", std::nullopt, false},
      {"false", "false", std::nullopt, true},
      {"true", "true", std::nullopt, false},
      {"null", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : kCases) {
    const Json value = Json::parse(c.json);
    EXPECT_EQ(TrackDiscovery::Text(&value), c.text) << c.json;
    EXPECT_EQ(TrackDiscovery::Number(&value), c.number) << c.json;
    EXPECT_EQ(TrackDiscovery::IsFalsy(&value), c.falsy) << c.json;
  }
  EXPECT_TRUE(TrackDiscovery::IsFalsy(nullptr));
  EXPECT_EQ(TrackDiscovery::Text(nullptr), std::nullopt);
  const Json exponent = Json::parse(R"(" 1.5e3 ")");
  EXPECT_EQ(TrackDiscovery::Numeric(&exponent), 1500.0);
}

TEST(TrackDiscoveryReaders, Sequence) {
  const Json object = Json::parse(R"({"a":1})");
  // A lone object is treated as a list of one, for providers that leave out the array around a
  // single track.
  EXPECT_EQ(TrackDiscovery::Sequence(&object).size(), 1u);
  const Json array = Json::parse(R"([{"a":1}, "x", 3, {"b":2}, null])");
  const auto items = TrackDiscovery::Sequence(&array);
  // Only the objects of an array are kept, in order, so {"b":2} moves from the fourth place to the
  // second. The assertion guards the indexing on the next line.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ((*items[1])["b"], 2);
  const Json text = "abc";
  EXPECT_TRUE(TrackDiscovery::Sequence(&text).empty());
  EXPECT_TRUE(TrackDiscovery::Sequence(nullptr).empty());
}

TEST(TrackDiscoveryReaders, ParseDurationMs) {
  struct Case {
    std::string_view json;
    std::optional<int64_t> ms;
  };
  // A plain number is in seconds and counts only above 60: 60.5 gives 60'500 while 45 and "60"
  // give none. Text with colons has no such floor, so "00:00:45" is 45 seconds. It takes two or
  // three parts and a fraction only in the last: 1:02:03.5 is 3600 + 120 + 3.5 seconds. A comma
  // works as a decimal point, and values that are not finite are refused.
  constexpr Case kCases[] = {
      {"5400", 5'400'000},         {R"("5400")", 5'400'000},      {R"("01:30:00")", 5'400'000},
      {R"("90:00")", 5'400'000},   {"45", std::nullopt},          {R"("60")", std::nullopt},
      {"60.5", 60'500},            {R"("5400,5")", 5'400'500},    {R"(" 61 ")", 61'000},
      {R"("1:02:03.5")", 3'723'500}, {R"("00:00:45")", 45'000},    {R"("1:2:3:4")", std::nullopt},
      {R"("a:30")", std::nullopt}, {R"("1.5:30")", std::nullopt}, {R"("")", std::nullopt},
      {"null", std::nullopt},      {R"("abc")", std::nullopt},    {R"("1e400")", std::nullopt},
      {R"("NaN")", std::nullopt},  {R"(":30")", std::nullopt},
  };
  for (const auto& c : kCases) {
    const Json value = Json::parse(c.json);
    EXPECT_EQ(TrackDiscovery::ParseDurationMs(&value), c.ms) << c.json;
  }
}

// An Xtream account whose "player_api.php" answers from a table of infos by id.
class TrackDiscoveryTest : public LiveDatabaseTest {
 protected:
  TrackDiscoveryTest() {
    // Answers are looked up under "action:id", for example "get_vod_info:7", at the time of the
    // request, so a test can add them after construction. An id without an entry is refused with
    // 404, which stands for a provider that knows nothing about the item.
    provider_.Route("/player_api.php", [this](const FakeRequest& request) {
      const std::string key = request.QueryValue("action").value_or("") + ":" +
                              request.QueryValue("vod_id").value_or(request.QueryValue("series_id").value_or(""));
      const auto it = answers_.find(key);
      return it == answers_.end() ? FakeReply::Status(404) : FakeReply::Json(it->second);
    });
    xtream_ = AddServer("xtream", provider_.BaseUrl(), "user", secrets_.Seal("pa ss"));
  }

  // Returns the complete inserted row as JSON, the form in which the discovery calls take an
  // account. The password is stored exactly as given, so a test that wants it sealed must seal it
  // first.
  Json AddServer(std::string_view type, std::string_view url, std::string_view user, std::string_view password) {
    return db_
        .QuerySingle(
            "INSERT INTO servers(name, server_url, username, password, server_type) VALUES('s', @p0, @p1, @p2, @p3) "
            "RETURNING *",
            {url, user, password, type})
        .value();
  }
  // Films keep their running time in minutes, whereas AddEpisode below takes milliseconds; mixing
  // them up changes the expected durations by a factor of 60'000.
  void AddMovie(int64_t server_id, int64_t stream_id, std::optional<std::string> extension,
                std::optional<int64_t> runtime_minutes) {
    db_.Execute(
        "INSERT INTO movies(stream_id, server_id, name, container_extension, runtime_minutes) "
        "VALUES(@p0, @p1, 'm', @p2, @p3)",
        {stream_id, server_id, extension, runtime_minutes});
  }
  void AddEpisode(int64_t server_id, int64_t ep_id, std::optional<std::string> extension,
                  std::optional<int64_t> duration_ms) {
    // Every episode hangs on series 1 of its server, and OR IGNORE lets further episodes reuse
    // that row.
    db_.Execute("INSERT OR IGNORE INTO series(series_id, server_id, name) VALUES(1, @p0, 's')", {server_id});
    db_.Execute(
        "INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num, container_extension, duration_ms) "
        "VALUES(@p0, 1, @p1, 1, 1, @p2, @p3)",
        {ep_id, server_id, extension, duration_ms});
  }
  int64_t Id(const Json& server) { return server["id"].get<int64_t>(); }
  std::size_t ApiRequests() { return provider_.RequestCount("/player_api.php"); }

  testing::TempFolder files_folder_;
  FakeProvider provider_;
  std::map<std::string, std::string> answers_;
  Json xtream_;
  host::HttpClientFactory clients_;
  // Members are built in the order of their declaration, so clients_ has to stay above api_, and
  // discovery_ below everything it is given.
  providers::XtreamApi api_{clients_.CreateClient(host::HttpClientNames::kXtreamApi)};
  media::MediaInspector inspector_;
  TrackMemory memory_;
  TrackDiscovery discovery_{db_, api_, inspector_, memory_, secrets_};
};

TEST_F(TrackDiscoveryTest, TracksFromTheProvidersItemInformation) {
  answers_["get_vod_info:7"] = R"({"info": {
      "audio": {"codec_name": "aac", "title": "Stereo"},
      "subtitles": [{"language": "eng", "title": "Forced"}, "junk", {"lang": "fre", "codec_name": "srt"},
                    {"codec_name": "ass"}]}})";
  AddMovie(Id(xtream_), 7, " .mkv ", std::nullopt);
  // The last argument says whether the source itself may be opened. It is allowed here, but the
  // provider's information already holds tracks, and that request remains the last one the
  // provider saw.
  const Json tracks = discovery_.Tracks(xtream_, "movie", 7, {}, true);
  // Indexes count the kept entries, so "junk" leaves no gap between 0 and 1. The language comes
  // from "language" or "lang". Audio codecs are put in upper case, while subtitle codecs are left
  // empty even when the provider names one.
  EXPECT_EQ(tracks, Json::parse(R"({
      "audio_tracks": [{"index": 0, "language": "aac", "codec": "AAC", "title": "Stereo"}],
      "subtitle_tracks": [{"index": 0, "language": "eng", "codec": "", "title": "Forced"},
                          {"index": 1, "language": "fre", "codec": "", "title": ""},
                          {"index": 2, "language": "", "codec": "", "title": ""}]})"));
  const FakeRequest request = provider_.LastRequest();
  EXPECT_EQ(request.QueryValue("username"), "user");
  EXPECT_EQ(request.QueryValue("password"), "pa ss");  // opened from its sealed form
  EXPECT_EQ(request.QueryValue("action"), "get_vod_info");
  EXPECT_EQ(request.QueryValue("vod_id"), "7");

  // An episode asks for the series information under the episode's own id.
  answers_["get_series_info:9"] = R"({"info": {"audio": [{"language": "deu", "codec_name": "ac3"}]}})";
  const Json episode = discovery_.Tracks(xtream_, "episode", 9, {}, false);
  EXPECT_EQ(episode["audio_tracks"][0]["language"], "deu");
  EXPECT_EQ(episode["audio_tracks"][0]["codec"], "AC3");
}

TEST_F(TrackDiscoveryTest, DurationFromEveryForm) {
  struct Case {
    std::string_view name;
    std::string kind;
    std::string answer;
    int64_t ms;
  };
  // The keys are tried in turn until one gives a usable time, so a zero, as number or text, passes
  // on to "duration". The top level of the answer is read only for a film without "info"; an
  // "info" of the wrong type blocks that fallback, and a series never gets it. Whatever cannot be
  // read ends as 0, not as an error.
  const Case kCases[] = {
      {"seconds as a number", "movie", R"({"info": {"duration_secs": 5400}})", 5'400'000},
      {"seconds as text", "movie", R"({"info": {"duration_secs": "5400"}})", 5'400'000},
      {"in_seconds with a comma", "movie", R"({"info": {"duration_in_seconds": "5400,5"}})", 5'400'500},
      {"h:m:s", "series", R"({"info": {"duration": "01:30:00"}})", 5'400'000},
      {"m:s", "movie", R"({"info": {"duration": "90:00"}})", 5'400'000},
      {"45 is no duration", "movie", R"({"info": {"duration": 45}})", 0},
      {"zero leads to the next key", "movie", R"({"info": {"duration_secs": 0, "duration": "01:30:00"}})", 5'400'000},
      {"zero as text too", "movie", R"({"info": {"duration_secs": "0", "duration": "01:30:00"}})", 5'400'000},
      {"whole answer of a film", "movie", R"({"duration_secs": 6000})", 6'000'000},
      {"no whole answer for a series", "series", R"({"duration_secs": 6000})", 0},
      {"info that is not an object", "movie", R"({"info": [], "duration_secs": 6000})", 0},
      {"not an object at all", "movie", R"([1, 2])", 0},
      {"refused", "movie", "", 0},
  };
  int64_t id = 100;
  for (const auto& c : kCases) {
    // A fresh id for each case keeps an answer from an earlier row out of later ones; the refused
    // case relies on having no entry at all.
    ++id;
    if (!c.answer.empty()) answers_[(c.kind == "movie" ? "get_vod_info:" : "get_series_info:") + std::to_string(id)] = c.answer;
    EXPECT_EQ(discovery_.DurationMs(xtream_, c.kind, id, {}), c.ms) << c.name;
  }
  EXPECT_EQ(discovery_.DurationMs(xtream_, "live", 1, {}), 0);
}

TEST_F(TrackDiscoveryTest, StoredRunningTimeNeedsNoRequest) {
  AddMovie(Id(xtream_), 1, "mkv", 95);
  AddEpisode(Id(xtream_), 2, "mp4", 2'700'000);
  // 95 minutes * 60'000 are 5'700'000 ms; the episode's value is already in milliseconds and is
  // returned as stored.
  EXPECT_EQ(discovery_.DurationMs(xtream_, "movie", 1, {}), 5'700'000);
  EXPECT_EQ(discovery_.DurationMs(xtream_, "series", 2, {}), 2'700'000);
  EXPECT_EQ(ApiRequests(), 0u);
  // A stored running time of 0 counts as unknown and leads to a request, unlike the 95 above.
  AddMovie(Id(xtream_), 3, "mkv", 0);
  answers_["get_vod_info:3"] = R"({"info": {"duration_secs": 120}})";
  EXPECT_EQ(discovery_.DurationMs(xtream_, "movie", 3, {}), 120'000);
  EXPECT_EQ(discovery_.DurationMs(xtream_, "movie", 4, {}), 0);  // no row: asked, refused
  // The count runs over the whole test: one request each for films 3 and 4, none for the stored
  // times.
  EXPECT_EQ(ApiRequests(), 2u);
}

TEST_F(TrackDiscoveryTest, ContainerExtension) {
  AddMovie(Id(xtream_), 1, " .mkv ", std::nullopt);
  AddMovie(Id(xtream_), 2, "..mp4", std::nullopt);
  AddMovie(Id(xtream_), 3, std::nullopt, std::nullopt);
  AddEpisode(Id(xtream_), 4, "avi", std::nullopt);
  // Spaces and all leading dots are stripped, so both " .mkv " and "..mp4" come out bare. That
  // matters because the extension becomes part of the stream address.
  EXPECT_EQ(discovery_.ContainerExtension(Id(xtream_), "movie", 1, {}), "mkv");
  EXPECT_EQ(discovery_.ContainerExtension(Id(xtream_), "movie", 2, {}), "mp4");
  EXPECT_EQ(discovery_.ContainerExtension(Id(xtream_), "movie", 3, {}), "");
  EXPECT_EQ(discovery_.ContainerExtension(Id(xtream_), "episode", 4, {}), "avi");
  // Id 4 exists only as an episode, so the film lookup finds nothing. "series" finds nothing
  // either, although DurationMs does read an episode's stored time under that kind.
  EXPECT_EQ(discovery_.ContainerExtension(Id(xtream_), "movie", 4, {}), "");
  EXPECT_EQ(discovery_.ContainerExtension(Id(xtream_), "series", 4, {}), "");
}

TEST_F(TrackDiscoveryTest, ProbesALoopbackFileWhenAllowed) {
  const auto fixture = MediaFixtures::H264AacSubripMkv();
  LoopbackFileServer files(fixture.parent_path());
  // A playlist account: its stored stream address, never "player_api.php".
  const Json m3u = AddServer("m3u", provider_.BaseUrl(), "", "");
  data::ConfigStore::Set(db_, data::ConfigStore::StreamUrlKey(Id(m3u), 5),
                         secrets_.Seal(files.Url("/movie/" + fixture.filename().string())));
  const Json probed = discovery_.Tracks(m3u, "movie", 5, {}, true);
  // Checked with ASSERT because the following lines index into the list.
  ASSERT_EQ(probed["audio_tracks"].size(), 2u);
  EXPECT_EQ(probed["audio_tracks"][0]["language"], "eng");
  EXPECT_EQ(probed["subtitle_tracks"][0]["language"], "fre");
  EXPECT_EQ(provider_.RequestCount(), 0u);
  EXPECT_EQ(discovery_.Tracks(m3u, "movie", 6, {}, true), TrackDiscovery::EmptyTracks());  // no stored address

  // An Xtream account whose provider knows nothing: the stream address built with the stored
  // extension is probed ("/movie/u/p/<id>.<extension>" serves the fixture by its last segment).
  std::filesystem::create_symlink(fixture, files_folder_.Path() / "8.mkv");
  LoopbackFileServer account(files_folder_.Path());
  const Json xtream = AddServer("xtream", account.Url(""), "u", "p");
  AddMovie(Id(xtream), 8, "mkv", std::nullopt);
  const Json built = discovery_.Tracks(xtream, "movie", 8, {}, true);
  EXPECT_EQ(built["audio_tracks"].size(), 2u);
  // Unknown content types give no address at all.
  EXPECT_EQ(discovery_.Tracks(xtream, "radio", 8, {}, true), TrackDiscovery::EmptyTracks());
}

TEST_F(TrackDiscoveryTest, SessionMemoryWhileTheLineIsBusy) {
  CapturedLines lines;
  AddMovie(Id(xtream_), 11, "mkv", std::nullopt);
  // Nothing remembered yet: the source is left alone.
  EXPECT_EQ(discovery_.Tracks(xtream_, "movie", 11, {}, false), TrackDiscovery::EmptyTracks());
  // Remembered as .mp4 while the film's row says mkv: the memory ignores the extension, so the two
  // still meet. The rest must match the built address exactly, including the space in the password
  // written as %20.
  memory_.Remember(provider_.BaseUrl() + "/movie/user/pa%20ss/11.mp4",
                   {{"audio", "aac", "LC", "tur", "Ana", 0, 2, 0}, {"subtitle", "subrip", "", "eng", "", 0, 0, 0}});
  const Json remembered = discovery_.Tracks(xtream_, "movie", 11, {}, false);
  EXPECT_EQ(remembered["audio_tracks"][0]["language"], "tur");
  EXPECT_EQ(remembered["subtitle_tracks"][0]["language"], "eng");
  EXPECT_EQ(lines.StartingWith("[tracks] "),
            (std::vector<std::string>{
                "[tracks] the line is carrying a stream; the source is left alone",
                "[tracks] the line is carrying a stream; answering with what that stream turned out to hold"}));
}

TEST_F(TrackDiscoveryTest, CancellationIsPassedOn) {
  std::stop_source stop;
  stop.request_stop();
  AddMovie(Id(xtream_), 12, "mkv", std::nullopt);
  // Other failures end as empty tracks or 0, so a cancellation has to escape as an exception or a
  // caller would mistake it for a real answer. Film 13 has no row, so no stored time can answer
  // first.
  EXPECT_THROW(discovery_.Tracks(xtream_, "movie", 12, stop.get_token(), true), host::OperationCancelled);
  EXPECT_THROW(discovery_.DurationMs(xtream_, "movie", 13, stop.get_token()), host::OperationCancelled);
}

// The base fixture is complete before these members are built, so the catalogue can take db_ and
// discovery_ from it.
class TrackCatalogueTest : public TrackDiscoveryTest {
 protected:
  host::ManualClock clock_;
  TrackCatalogue catalogue_{db_, discovery_, clock_};
};

TEST_F(TrackCatalogueTest, LanguagesAreLearnedOnceAndReadBack) {
  // The raw string needs its own delimiter because "English (Forced)" contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  answers_["get_vod_info:21"] = R"json({"info": {
      "audio": [{"language": "eng"}, {"language": "en"}, {"title": "Türkçe"}, {"language": "xyz"}],
      "subtitles": [{"title": "English (Forced)"}, {"lang": "fre"}]}})json";
  AddMovie(Id(xtream_), 21, "mkv", std::nullopt);
  // The fourth argument allows learning. When it is false only the table is read, so an unlearned
  // film comes back as not known and no request is made.
  EXPECT_EQ(catalogue_.Languages(xtream_, "movie", 21, false, {}), (ContentLanguages{{}, {}, false}));
  EXPECT_EQ(ApiRequests(), 0u);

  // "eng" and "en" fall together as "en", a title is used where no language is given, and the
  // unrecognised "xyz" is dropped. Audio thus becomes en, tr and subtitles en, fr.
  const ContentLanguages learned{{"en", "tr"}, {"en", "fr"}, true};
  EXPECT_EQ(catalogue_.Languages(xtream_, "movie", 21, true, {}), learned);
  EXPECT_EQ(catalogue_.Languages(xtream_, "movie", 21, false, {}), learned);
  EXPECT_EQ(catalogue_.Languages(xtream_, "movie", 21, true, {}), learned);
  EXPECT_EQ(ApiRequests(), 1u);
  const auto row = db_.QuerySingle("SELECT audio, subtitle, learned_at FROM content_tracks WHERE content_id = 21");
  EXPECT_EQ(row.value()["audio"], "en,tr");
  EXPECT_EQ(row.value()["subtitle"], "en,fr");
  EXPECT_EQ(row.value()["learned_at"], clock_.UnixSeconds());

  // Nothing found is stored too, and stays known.
  AddMovie(Id(xtream_), 22, "mkv", std::nullopt);
  EXPECT_EQ(catalogue_.Languages(xtream_, "movie", 22, true, {}), (ContentLanguages{{}, {}, true}));
  // Learning is off here, so the known flag can only come from the stored row. It separates a film
  // that was searched in vain from one never searched, which spares repeated requests.
  EXPECT_EQ(catalogue_.Languages(xtream_, "movie", 22, false, {}), (ContentLanguages{{}, {}, true}));
}

TEST(TrackCatalogueSplit, Split) {
  // Undoes the comma-joined form of the stored columns, such as "en,tr"; blank pieces vanish, so
  // stray commas do no harm.
  EXPECT_EQ(TrackCatalogue::Split(" en, ,fr ,,"), (std::vector<std::string>{"en", "fr"}));
  EXPECT_TRUE(TrackCatalogue::Split("").empty());
}

}  // namespace
}  // namespace morvanta::live
