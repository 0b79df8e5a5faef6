/*
 * Drives the download queue one pass at a time and checks the rows, the files on disk and the
 * requests the provider received. Pump returns how many downloads it started; the transfers go on
 * after it returns, so tests wait for the end before looking at results. Bytes that arrived before
 * an interruption stay in a ".part" file, and the next run asks only for the rest. Other tests
 * cover the byte budget, giving way to a viewer, clean-up of stray files and reading of limits.
 * The last one runs the service that repeats the passes, against a stub queue.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/cancellation.h"
#include "host/clock.h"
#include "library/download_service.h"
#include "library/published_downloads.h"
#include "support/build_kind.h"
#include "support/captured_lines.h"
#include "support/ranged_body.h"
#include "download_test_support.h"

namespace morvanta::library {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::RangeAnswer;
using testing_support::DownloadQueue;
using testing_support::ReadWhole;
using testing_support::WriteWhole;

// 3145728 bytes, so a transfer cut halfway keeps 1572864.
constexpr std::size_t kSize = 3 * 1024 * 1024;

// The seed lets a test give each film its own bytes, so that a mix-up between files shows in the
// hashes.
std::shared_ptr<const std::string> Body(unsigned seed = 1) {
  return std::make_shared<const std::string>(testing::PseudoRandomBytes(kSize, seed));
}

// The whole body declared, half of it sent, and then `cut`.
FakeReply HalfOf(const std::string& body, FakeReply::Cut cut) {
  FakeReply reply = FakeReply::Text(body, "video/x-matroska");
  reply.cut = cut;
  return reply;
}

TEST(DownloadsTest, ADroppedTransferResumesWithARangeAndEndsWhole) {
  DownloadQueue q;
  const auto body = Body();
  q.provider_.Route(q.MoviePath(5), testing::RangedBody(body, RangeAnswer::kHonour));
  // The fault answers the first request only. The resumed one reaches the route set above.
  q.provider_.InjectFault(q.MoviePath(5), HalfOf(*body, FakeReply::Cut::Truncate));
  const int64_t id = q.Queue(5);

  EXPECT_EQ(q.downloads_->Pump({}), 1);
  auto row = q.Settled(id);
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["message"], "download.interrupted");
  const int64_t kept = row["size_bytes"].get<int64_t>();
  // The row and the fragment must agree on 1572864 bytes, and the resumed request must start at
  // that same offset.
  EXPECT_EQ(kept, static_cast<int64_t>(kSize / 2));
  EXPECT_EQ(fs::file_size(q.FileOf(id).string() + ".part"), kSize / 2);
  // The identity is set on the client factory by ConfigureClients, which the fixture calls before
  // it makes the fetcher's client.
  EXPECT_EQ(q.provider_.LastRequest().Header("User-Agent"), "VadeDazizi/1.0");

  // Without this step the hold-off after the failed run would still be in force.
  q.LetTimePass();
  // No Pump follows. Resume has to start the transfer itself, otherwise Settled would return at
  // once with the row still waiting.
  EXPECT_TRUE(q.downloads_->Resume(id, {}));
  row = q.Settled(id);
  EXPECT_EQ(row["state"], "completed");
  EXPECT_EQ(row["size_bytes"], static_cast<int64_t>(kSize));
  EXPECT_EQ(row["total_bytes"], static_cast<int64_t>(kSize));
  EXPECT_EQ(row["percent"], 100);
  EXPECT_EQ(q.provider_.LastRequest().Header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testing::Sha256Hex(ReadWhole(q.FileOf(id))), testing::Sha256Hex(*body));
  EXPECT_FALSE(fs::exists(q.FileOf(id).string() + ".part"));
}

TEST(DownloadsTest, EveryKindOfRangeAnswerEndsInTheRightFile) {
  DownloadQueue q;
  // Raises the limit so that one pass starts all five cases together.
  q.database_.Execute("INSERT INTO config (key, value) VALUES ('downloads_at_once', '5')");
  struct Case {
    const char* name;
    RangeAnswer answer;
    std::size_t part;       // bytes already on disk
    std::size_t requests;   // requests the provider gets
  };
  // A reply with the wrong start or total can't be joined to the fragment, so it costs a second
  // request from byte zero. An ignored range already brings the whole body, so that first reply is
  // used. In the 416 case the fragment is complete: offset 3145728 lies past the last byte, and
  // the download finishes without a body.
  const Case cases[] = {
      {"honoured", RangeAnswer::kHonour, 1 << 20, 1},
      {"starts elsewhere", RangeAnswer::kWrongStart, 1 << 20, 2},
      {"another total", RangeAnswer::kWrongTotal, 1 << 20, 2},
      {"range ignored", RangeAnswer::kIgnore, 1 << 20, 1},
      {"already whole (416)", RangeAnswer::kHonour, kSize, 1},
  };
  // The fragments are written before any run has started, and WriteWhole does not create folders.
  fs::create_directories(q.paths_.Current());
  std::vector<int64_t> ids;
  std::vector<std::shared_ptr<const std::string>> bodies;
  int64_t content_id = 10;
  for (const auto& c : cases) {
    // The content id doubles as the seed, so the five bodies differ.
    bodies.push_back(Body(static_cast<unsigned>(content_id)));
    q.provider_.Route(q.MoviePath(content_id), testing::RangedBody(bodies.back(), c.answer));
    const int64_t id = q.Queue(content_id++);
    ids.push_back(id);
    // Written after queueing because the file name contains the row's id.
    WriteWhole(q.FileOf(id).string() + ".part", bodies.back()->substr(0, c.part));
    // The total stored from the answer that began the file.
    q.database_.Execute("UPDATE downloads SET total_bytes = @p1 WHERE id = @p0", {id, static_cast<int64_t>(kSize)});
  }
  EXPECT_EQ(q.downloads_->Pump({}), 5);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto row = q.Settled(ids[i]);
    EXPECT_EQ(row["state"], "completed") << cases[i].name;
    EXPECT_EQ(testing::Sha256Hex(ReadWhole(q.FileOf(ids[i]))), testing::Sha256Hex(*bodies[i])) << cases[i].name;
    EXPECT_FALSE(fs::exists(q.FileOf(ids[i]).string() + ".part")) << cases[i].name;
    EXPECT_EQ(q.provider_.RequestCount(q.MoviePath(10 + static_cast<int64_t>(i))), cases[i].requests) << cases[i].name;
  }
  for (const auto& request : q.provider_.Requests()) {
    // Each file was asked for from where its fragment ended; a second request starts over.
    const bool first = request.Header("Range").has_value();
    // "/movie/u/p/" is 11 characters long, so the two characters from index 11 are the content id.
    // Id 12 gives case 2. This relies on the ids staying at two digits, starting from 10.
    const std::size_t part = cases[std::stoi(request.path.substr(11, 2)) - 10].part;
    if (first) {
      EXPECT_EQ(request.Header("Range"), "bytes=" + std::to_string(part) + "-") << request.path;
    }
  }
  // The sum of the requests column: 1 + 2 + 2 + 1 + 1.
  EXPECT_EQ(q.provider_.RequestCount(), 7u);
}

TEST(DownloadsTest, RefusalsMoveOnToTheNextAddress) {
  DownloadQueue q;
  q.database_.Execute("INSERT INTO config (key, value) VALUES ('downloads_at_once', '3')");
  const auto body = Body();
  // Film 20: an error page, then a body too short to be a film.
  q.provider_.Route(q.MoviePath(20, "mkv"), FakeReply::Html());
  // Labelled as video and answered with success, yet refused for its 1000 bytes, so the content
  // type alone is not enough.
  q.provider_.Route(q.MoviePath(20, "mp4"), FakeReply::Text(std::string(1000, 'x'), "video/mp4"));
  // Film 21: missing as mkv, there as mp4.
  q.provider_.Route(q.MoviePath(21, "mp4"), testing::RangedBody(body, RangeAnswer::kHonour, "video/mp4"));
  // Film 22: no answer at all.
  q.provider_.Route(q.MoviePath(22, "mkv"), FakeReply::Status(503));
  // The dropped connection ends as a refusal here, unlike the truncated body in the first test,
  // which ends as download.interrupted.
  q.provider_.Route(q.MoviePath(22, "mp4"), HalfOf(*body, FakeReply::Cut::Drop));
  const int64_t refused = q.Queue(20), found = q.Queue(21), silent = q.Queue(22);
  EXPECT_EQ(q.downloads_->Pump({}), 3);

  auto row = q.Settled(refused);
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["message"], "download.provider_refused");
  // One request per address: a refusal leads to the next candidate and not to another try at the
  // same one.
  EXPECT_EQ(q.provider_.RequestCount(q.MoviePath(20, "mkv")), 1u);
  EXPECT_EQ(q.provider_.RequestCount(q.MoviePath(20, "mp4")), 1u);
  EXPECT_EQ(q.Settled(silent)["message"], "download.provider_refused");

  row = q.Settled(found);
  EXPECT_EQ(row["state"], "completed");
  // The stored path takes the extension of the address that delivered, not that of the first one
  // tried.
  EXPECT_EQ(row["file_path"], q.FileOf(found, "mp4").string());
  EXPECT_EQ(ReadWhole(q.FileOf(found, "mp4")), *body);
  // Neither refused address may leave a fragment behind.
  EXPECT_FALSE(fs::exists(q.FileOf(refused, "mkv").string() + ".part"));
  EXPECT_FALSE(fs::exists(q.FileOf(refused, "mp4").string() + ".part"));
}

TEST(DownloadsTest, TheByteBudgetHoldsBeforeTheStartAndByTheAnnouncedSize) {
  DownloadQueue q;
  // 2 MiB, less than the 3 MiB body, so the announced length alone already breaks the budget.
  q.database_.Execute("INSERT INTO config (key, value) VALUES ('downloads_max_bytes', '2097152')");
  q.provider_.Route(q.MoviePath(30), testing::RangedBody(Body(), RangeAnswer::kHonour));
  const int64_t announced = q.Queue(30);
  EXPECT_EQ(q.downloads_->Pump({}), 1);
  auto row = q.Settled(announced);
  EXPECT_EQ(row["message"], "download.disk_full");

  // A finished download already fills the budget: nothing is asked of the provider.
  q.database_.Execute(
      "INSERT INTO downloads (profile_id, server_id, content_type, content_id, title, state, size_bytes, created_at) "
      "VALUES (1, 1, 'movie', 31, 'Old', 'completed', 2097152, 1)");
  // Film 32 has no route. It needs none, because the budget check comes before any request.
  const int64_t before = q.Queue(32);
  // Drops the request made for film 30, so the final count covers film 32 alone.
  q.provider_.ClearRequests();
  q.LetTimePass();
  // Still returns 1: the download counts as started even though the budget ends it at once.
  EXPECT_EQ(q.downloads_->Pump({}), 1);
  EXPECT_EQ(q.Settled(before)["message"], "download.disk_full");
  EXPECT_EQ(q.provider_.RequestCount(), 0u);
}

// A provider answer of unknown length that streams more than the budget allows.
class EndlessFetcher final : public IDownloadFetcher {
 public:
  std::optional<DownloadSource> Open(const std::string&, int64_t, std::optional<int64_t>, std::stop_token) override {
    class Zeros final : public host::IReplyStream {
     public:
      // Fills the buffer completely each time and never reports an end, so only the budget or a
      // stop request can finish the copy. The stop check lets the transfer be cancelled.
      std::size_t Read(std::span<char> buffer, std::stop_token stop) override {
        host::ThrowIfStopped(stop);
        std::fill(buffer.begin(), buffer.end(), '\0');
        return buffer.size();
      }
    };
    DownloadSource source;
    source.stream = std::make_unique<Zeros>();
    return source;
  }
};

TEST(DownloadsTest, TheByteBudgetHoldsWhileCopying) {
  DownloadQueue q;
  EndlessFetcher endless;
  // A second queue on the same database, with a budget of 4 MiB and one download at a time. The
  // fixture's own queue is never pumped here, so it can't pick up the row. The fetcher is declared
  // first because the queue keeps using it until it is destroyed.
  Downloads downloads(q.database_, q.paths_, DownloadLimits{4 * 1024 * 1024, 1}, endless, q.discovery_, q.line_,
                      q.clock_, nullptr, q.folder_ / "published.json");
  const int64_t id = downloads.Request({1, 1, "movie", 40, "Endless"}, {}).at("id").get<int64_t>();
  EXPECT_EQ(downloads.Pump({}), 1);
  // Settled watches the fixture's queue, so this test needs its own wait on the local one.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (downloads.RunningCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto row = downloads.Get(id, {});
  EXPECT_EQ(row->at("state"), "failed");
  EXPECT_EQ(row->at("message"), "download.disk_full");
  // A fragment that broke the budget is deleted, while an interrupted one is kept for resuming.
  EXPECT_FALSE(fs::exists(q.FileOf(id, "mkv", "Endless").string() + ".part"));
}

TEST(DownloadsTest, TakingTheLineStandsARunningDownloadAsideUntilTheLineIsFreeAgain) {
  DownloadQueue q;
  const auto body = Body();
  q.provider_.Route(q.MoviePath(50), testing::RangedBody(body, RangeAnswer::kHonour));
  // The stall keeps the transfer open at the halfway point, so it is sure to be running when the
  // viewer arrives.
  q.provider_.InjectFault(q.MoviePath(50), HalfOf(*body, FakeReply::Cut::Stall));
  const int64_t id = q.Queue(50);
  EXPECT_EQ(q.downloads_->Pump({}), 1);
  const fs::path part = q.FileOf(id).string() + ".part";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits for the bytes to reach the disk, since the size and the Range header checked below
  // depend on exactly half being there.
  while (DownloadFiles::Length(part) < static_cast<int64_t>(kSize / 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(DownloadFiles::Length(part), static_cast<int64_t>(kSize / 2));
  EXPECT_EQ(q.downloads_->Get(id, {})->at("state"), "running");

  // A viewer takes the free line: the hook runs before Take returns.
  q.line_.Take("watching:1:7", 30s, {});
  auto row = q.downloads_->Get(id, {});
  // Standing aside is not a failure: the row goes back to waiting, and a later pass picks it up
  // without Resume.
  EXPECT_EQ(row->at("state"), "waiting");
  EXPECT_EQ(row->at("size_bytes"), static_cast<int64_t>(kSize / 2));
  // Checked without polling, because the transfer must have ended by the time Take returns.
  EXPECT_EQ(q.downloads_->RunningCount(), 0u);

  EXPECT_EQ(q.downloads_->Pump({}), 0);  // the line is held
  q.line_.Release("watching:1:7");
  EXPECT_EQ(q.downloads_->Pump({}), 0);  // quiet period and hold-off
  q.LetTimePass();
  EXPECT_EQ(q.downloads_->Pump({}), 1);
  EXPECT_EQ(q.Settled(id)["state"], "completed");
  // Resumes at 1572864, so the bytes fetched before the viewer came are not asked for again.
  EXPECT_EQ(q.provider_.LastRequest().Header("Range"), "bytes=" + std::to_string(kSize / 2) + "-");
  EXPECT_EQ(ReadWhole(q.FileOf(id)), *body);
}

TEST(DownloadsTest, AStalledBodyEndsAsAnInterruption) {
  // The wait for the head counts towards a stall too: under the thread checker the fake
  // provider's copies of the body take it past a second on a busy machine.
  DownloadQueue q(testing::kThreadChecked ? 10s : 1s);
  const auto body = Body();
  q.provider_.Route(q.MoviePath(60), HalfOf(*body, FakeReply::Cut::Stall));
  const int64_t id = q.Queue(60);
  EXPECT_EQ(q.downloads_->Pump({}), 1);
  // The stall limit runs in real time. Both limits, 1 and 10 seconds, fit within the 30 seconds
  // that Settled allows.
  const auto row = q.Settled(id);
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["message"], "download.interrupted");
  // What arrived before the stall is kept, just as after a dropped connection.
  EXPECT_EQ(row["size_bytes"], static_cast<int64_t>(kSize / 2));
}

TEST(DownloadsTest, ReconcileQueuesLeftoversAndSweepsOnlyOurOwnStrayFiles) {
  DownloadQueue q;
  const fs::path dir = q.paths_.Current();
  fs::create_directories(dir);
  // Row 1 looks like a run cut short by the end of a process. Row 2 owns a finished file that the
  // sweep must leave.
  q.database_.Execute(
      "INSERT INTO downloads (id, profile_id, server_id, content_type, content_id, title, state, file_path, created_at) "
      "VALUES (1, 1, 1, 'movie', 1, 'Kept', 'running', @p0, 1), (2, 1, 1, 'movie', 2, 'Done', 'completed', @p1, 1)",
      {(dir / "Kept [1].mkv").string(), (dir / "Done [2].mkv").string()});
  // The first two belong to rows. "Mine [10].mkv" has the queue's name pattern but was never
  // recorded as published, so it counts as the user's own file. The last two carry no id at all.
  const char* kept[] = {"Kept [1].mkv.part", "Done [2].mkv", "Mine [10].mkv", "notes.txt", "Film.mkv"};
  // A fragment goes on the strength of its name when no row owns it. A finished file must also be
  // in the published list, where "Gone [11].mkv" is entered below.
  const char* swept[] = {"Old [9].mkv.part", "Gone [11].mkv"};
  for (const char* name : kept) WriteWhole(dir / name, "x");
  for (const char* name : swept) WriteWhole(dir / name, "x");
  PublishedDownloads(q.folder_ / "published-downloads.json").Add(dir / "Gone [11].mkv");
  const fs::path outside = q.folder_ / "outside [12].mkv.part";
  WriteWhole(outside, "keep");
  // The link's name matches an unowned fragment. The sweep must neither remove the link nor follow
  // it to the file outside the folder.
  fs::create_symlink(outside, dir / "Link [12].mkv.part");

  testing::CapturedLines lines;
  // Returns the number of rows queued again, not the number of files removed.
  EXPECT_EQ(q.downloads_->Reconcile({}), 1);
  EXPECT_EQ(q.downloads_->Get(1, {})->at("state"), "waiting");
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  for (const char* name : swept) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir / "Link [12].mkv.part"));
  EXPECT_EQ(ReadWhole(outside), "keep");
  EXPECT_EQ(lines.StartingWith("[download] removed a file no download owns: ").size(), 2u);
  // A new object reads the list from disk, which shows that the entry was removed together with
  // its file.
  EXPECT_FALSE(PublishedDownloads(q.folder_ / "published-downloads.json").Contains(dir / "Gone [11].mkv"));
}

TEST(DownloadsTest, ProviderTextNeverShapesAPath) {
  DownloadQueue q;
  const auto server = *q.database_.QuerySingle("SELECT * FROM servers WHERE id = 1");
  struct Case {
    const char* stored;
    std::vector<std::string> extensions;
  };
  // A known extension is lowercased and tried first, so "AVI" gives avi, mkv, mp4. Text that is no
  // usable extension, such as "mpegts2", puts mp4 before mkv, while "m3u8" gives mkv before mp4.
  const Case cases[] = {{"", {"mkv", "mp4"}},
                        {"AVI", {"avi", "mkv", "mp4"}},
                        {"../../../etc/x", {"mp4", "mkv"}},
                        {"mpegts2", {"mp4", "mkv"}},
                        {"m3u8", {"mkv", "mp4"}}};
  for (const auto& c : cases) {
    q.discovery_.extension = c.stored;
    std::vector<std::string> extensions;
    for (const auto& candidate : q.downloads_->Candidates(server, 1, "episode", 9, {})) {
      extensions.push_back(candidate.extension);
      // The address is built from the cleaned extension, so none of the stored text reaches it
      // unchecked.
      EXPECT_EQ(candidate.url, q.provider_.Url("/series/u/p/9." + candidate.extension)) << c.stored;
    }
    EXPECT_EQ(extensions, c.extensions) << c.stored;
  }

  // A hostile extension still ends in the downloads folder.
  q.discovery_.extension = "/../../escape";
  const auto body = Body();
  // Only mp4 is served. The unusable extension leaves the two standard candidates, and one of them
  // matches this route.
  q.provider_.Route(q.MoviePath(70, "mp4"), testing::RangedBody(body, RangeAnswer::kHonour, "video/mp4"));
  const int64_t id = q.Queue(70, "../../Escape/");
  EXPECT_EQ(q.downloads_->Pump({}), 1);
  const auto row = q.Settled(id);
  EXPECT_EQ(row["state"], "completed");
  // An exact match with the parent folder shows that the slashes and dots in the title added no
  // path element.
  EXPECT_EQ(fs::path(row["file_path"].get<std::string>()).parent_path(), q.paths_.Current());
}

TEST(DownloadsTest, QueueOperations) {
  DownloadQueue q;
  const auto first = q.downloads_->Request({1, 1, "movie", 80, "First"}, {});
  const auto again = q.downloads_->Request({1, 1, "movie", 80, "Second"}, {});
  // The same profile, account, type and content id lead back to the existing row. The new title is
  // ignored.
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["title"], "First");
  // Null and not zero, because no total size is known yet.
  EXPECT_EQ(again["percent"], nullptr);
  const int64_t id = first["id"].get<int64_t>();

  // Pausing a waiting download: true, and the pump leaves it alone.
  EXPECT_TRUE(q.downloads_->Pause(id, {}));
  EXPECT_EQ(q.downloads_->Pump({}), 0);
  // False because the row is already paused and nothing changes.
  EXPECT_FALSE(q.downloads_->Pause(id, {}));

  // A failed download asked for again starts from zero sizes; its ".part" stays.
  q.database_.Execute("UPDATE downloads SET state = 'failed', message = 'download.interrupted', size_bytes = 9, "
                      "total_bytes = 99, finished_at = 5 WHERE id = @p0",
                      {id});
  const auto reset = q.downloads_->Request({1, 1, "movie", 80, "Third"}, {});
  EXPECT_EQ(reset["state"], "waiting");
  EXPECT_EQ(reset["size_bytes"], 0);
  EXPECT_EQ(reset["finished_at"], nullptr);

  // Retries: only old failures, and never a full disk or a missing account.
  const int64_t now = q.clock_.UnixSeconds();
  q.database_.Execute(
      "INSERT INTO downloads (profile_id, server_id, content_type, content_id, state, message, finished_at, created_at) "
      "VALUES (1, 1, 'movie', 81, 'failed', 'download.interrupted', @p0, 1), "
      "(1, 1, 'movie', 82, 'failed', 'download.interrupted', @p1, 1), "
      "(1, 1, 'movie', 83, 'failed', 'download.disk_full', @p0, 1), "
      "(1, 1, 'movie', 84, 'failed', 'download.server_missing', @p0, 1), "
      "(1, 1, 'movie', 85, 'failed', 'download.interrupted', NULL, 1)",
      {now - 300, now - 299});
  // Only film 81 qualifies, having failed exactly 300 seconds ago. Film 82 is one second short, 83
  // and 84 failed for reasons that are not retried, and 85 has no finish time to measure from.
  EXPECT_EQ(q.downloads_->RetryFailed({}), 1);

  // Another profile asking for the same film gets a row of its own.
  q.database_.Execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (2, 'Bo')");
  EXPECT_NE(q.downloads_->Request({2, 1, "movie", 80, "First"}, {})["id"], first["id"]);

  EXPECT_TRUE(q.downloads_->Forget(id, {}));
  EXPECT_FALSE(q.downloads_->Get(id, {}).has_value());
  // Forgetting a row that is gone reports false and does not throw.
  EXPECT_FALSE(q.downloads_->Forget(id, {}));
}

TEST(DownloadsTest, LimitsComeFromConfigAndKeepTheDefaultForNonsense) {
  DownloadQueue q;
  struct Case {
    const char* at_once;
    const char* max_bytes;
    int32_t expected_at_once;
    int64_t expected_max;
  };
  const DownloadLimits defaults;
  // "2.9" is cut down to 2, and spaces around a number are accepted. "1e400" is too large for a
  // double and falls back to 1, whereas "1e300" is a finite number beyond the int64 range and is
  // capped at its maximum.
  const Case cases[] = {
      {"2.9", "1000", 2, 1000},
      {"0", "-5", 1, defaults.max_total_bytes},
      {"abc", "NaN", 1, defaults.max_total_bytes},
      {" 3 ", "Infinity", 3, defaults.max_total_bytes},
      {"1e400", "1e300", 1, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    q.database_.Execute("INSERT OR REPLACE INTO config (key, value) VALUES ('downloads_at_once', @p0), "
                        "('downloads_max_bytes', @p1)",
                        {c.at_once, c.max_bytes});
    // The same queue object sees each new pair, so limits are read from the config table on every
    // call and need no restart.
    const auto limits = q.downloads_->Current({});
    EXPECT_EQ(limits.at_once, c.expected_at_once) << c.at_once;
    EXPECT_EQ(limits.max_total_bytes, c.expected_max) << c.max_bytes;
  }
}

TEST(DownloadsTest, AProfileDeletionLeavesFilesThatTheNextSweepRemoves) {
  DownloadQueue q;
  q.database_.Execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (2, 'Bo')");
  const auto body = Body();
  q.provider_.Route(q.MoviePath(90), testing::RangedBody(body, RangeAnswer::kHonour));
  const int64_t id = q.downloads_->Request({2, 1, "movie", 90, "Film"}, {}).at("id").get<int64_t>();
  EXPECT_EQ(q.downloads_->Pump({}), 1);
  EXPECT_EQ(q.Settled(id)["state"], "completed");
  ASSERT_TRUE(fs::exists(q.FileOf(id)));
  // Takes the download's row away behind the queue's back, so nothing but the sweep can remove the
  // file.
  q.database_.Execute("DELETE FROM profiles WHERE id = 2");
  // Zero because no row was queued again, although a file is removed. That removal also relies on
  // the finished run having recorded the file as published.
  EXPECT_EQ(q.downloads_->Reconcile({}), 0);
  EXPECT_FALSE(fs::exists(q.FileOf(id)));
}

// A queue whose pump passes fail as the test says; everything else is a no-op.
class FailingPumps final : public IDownloads {
 public:
  // Atomic because the service calls the queue from its own thread while the test reads and waits
  // on these counters.
  std::atomic<int> pumps{0}, retries{0}, failures_left{0};
  Json Request(const DownloadRequest&, std::stop_token) override { return Json::object(); }
  Json List(int64_t, std::stop_token) override { return Json::array(); }
  std::optional<Json> Get(int64_t, std::stop_token) override { return std::nullopt; }
  bool Forget(int64_t, std::stop_token) override { return false; }
  bool Pause(int64_t, std::stop_token) override { return false; }
  bool Resume(int64_t, std::stop_token) override { return false; }
  int Pump(std::stop_token) override {
    // Counted before the throw, so a failed pass also shows as a tick in the test below.
    ++pumps;
    if (failures_left > 0) {
      --failures_left;
      throw std::runtime_error("database is locked");
    }
    return 0;
  }
  void StopAll() override {}
  void StopRunning() override {}
  // Counts the call and reports that nothing was retried.
  int RetryFailed(std::stop_token) override { return ++retries, 0; }
  int Reconcile(std::stop_token) override { return 0; }
  void LetGo(const Json&) override {}
};

TEST(DownloadServiceTest, AFailedPumpIsPrintedAndTheQueueKeepsMoving) {
  testing::CapturedLines lines;
  host::ManualClock clock;
  FailingPumps queue;
  queue.failures_left = 2;
  // The queue and the clock are declared first, so they outlive the service that refers to them.
  DownloadService service(queue, clock);
  service.Start();
  for (int tick = 1; tick <= 30; ++tick) {
    // Moving the clock before the service sleeps would lose the tick, so each round first waits
    // for one sleeper, for about five seconds at the least.
    for (int i = 0; i < 5000 && clock.Sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.Sleepers(), 1) << "tick " << tick;
    clock.Advance(2s);
    // The pass runs on the other thread. Waiting for it here keeps ticks and passes in step, one
    // for each 2 seconds of clock time.
    for (int i = 0; i < 5000 && queue.pumps < tick; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queue.pumps, tick);
  }
  // The retry follows the 30th pump on the service's thread, so it may not have happened yet when
  // the loop ends.
  for (int i = 0; i < 5000 && queue.retries < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queue.retries, 1);  // the 30th pass, a minute in, also retries failures
  service.Stop();
  // Both failures are printed although the text is the same, and the 28 good passes print no such
  // line.
  EXPECT_EQ(lines.StartingWith("[download] a pass"),
            (std::vector<std::string>{"[download] a pass of the queue failed: database is locked",
                                      "[download] a pass of the queue failed: database is locked"}));
}

}  // namespace
}  // namespace morvanta::library
