/*
 * Wires the real download queue to a fake provider, a temporary folder and a clock that tests move
 * by hand. DownloadQueue prepares the database, makes the HTTP client, then the fetcher, then the
 * queue, and lets the provider line stop running transfers. A test calls Queue to store a row,
 * Pump on the queue to start it, and Settled to wait for the end. Settled waits in real time,
 * while the hold-off between runs follows the manual clock and passes only through LetTimePass.
 */
#pragma once
// A download queue over a real SQLite file, a real downloads folder and the fake provider, on a
// driven clock.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "library/download_fetcher.h"
#include "library/download_paths.h"
#include "library/downloads.h"
#include "live/provider_line.h"
#include "live/track_discovery.h"
#include "providers/provider_identity.h"
#include "support/fake_provider.h"
#include "support/temp_folder.h"

namespace morvanta::library::testing_support {

// Track discovery that knows only what the test tells it.
class FixedDiscovery final : public live::ITrackDiscovery {
 public:
  Json Tracks(const Json&, std::string_view, int64_t, std::stop_token, bool) override { return Json::object(); }
  int64_t DurationMs(const Json&, std::string_view, int64_t, std::stop_token) override { return duration_ms; }
  std::string ContainerExtension(int64_t, std::string_view, int64_t, std::stop_token) override { return extension; }

  std::string extension;
  int64_t duration_ms = 0;
};

// A file that can't be opened reads as an empty string, so a missing download shows up as a
// content mismatch.
inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces an existing file. The parent folder must exist already, and a failed open or write goes
// unreported.
inline void WriteWhole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Creates the schema in `database` with one profile (id 1) and one Xtream account (id 1, user
// "u", password "p") at `server_url`.
inline void PrepareDatabase(const data::Database& database, const std::string& server_url) {
  data::Schema::Apply(database);
  data::Migrations::Apply(database, nullptr);
  database.Execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (1, 'Ada')");
  // The user and password stored here are the path segments that MoviePath builds, so the two must
  // change together.
  database.Execute(
      "INSERT INTO servers (id, name, server_url, username, password, server_type) VALUES (1, 'p', @p0, 'u', 'p', "
      "'xtream')",
      {server_url});
}

class DownloadQueue {
 public:
  explicit DownloadQueue(std::optional<std::chrono::seconds> stall_limit = std::nullopt)
      : database_(folder_ / "rado.db"), line_(clock_), paths_(false, folder_ / "downloads") {
    PrepareDatabase(database_, provider_.BaseUrl());
    providers::ProviderIdentity::ConfigureClients(clients_);
    auto client = clients_.CreateClient(host::HttpClientNames::kDownloadFetcher);
    if (stall_limit) {
      host::HttpClientOptions options = client.options();
      // Works on a copy of the fetcher client's options, so the short-stall client differs from
      // the normal one in this limit alone.
      options.stall_limit = stall_limit;
      clients_.Configure("short_stall", options);
      client = clients_.CreateClient("short_stall");
    }
    fetcher_ = std::make_unique<HttpDownloadFetcher>(std::move(client));
    downloads_ = std::make_unique<Downloads>(database_, paths_, DownloadLimits{}, *fetcher_, discovery_, line_, clock_,
                                             nullptr, folder_ / "published-downloads.json");
    line_.SetStandAside([this](std::stop_token) { downloads_->StopRunning(); });
  }
  ~DownloadQueue() {
    // The hook captures this object and dereferences downloads_, so it is cleared before the queue
    // is destroyed.
    line_.SetStandAside({});
    downloads_.reset();
  }

  int64_t Queue(int64_t content_id, std::string title = "Film", std::string content_type = "movie") {
    const auto row = downloads_->Request({1, 1, content_type, content_id, title}, {});
    return row.at("id").get<int64_t>();
  }

  // The row once its run has ended (fails the test after 30 s).
  data::Json Settled(int64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto row = downloads_->Get(id, {});
      // Checks the running count as well as the row, and that count covers the whole queue. A
      // waiting row with nothing running also counts as settled, so start the run before calling
      // this.
      if (row && row->at("state") != "running" && downloads_->RunningCount() == 0) return *row;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "download " << id << " did not settle";
    return downloads_->Get(id, {}).value_or(data::Json::object());
  }

  // Past the hold-off after the last run and the line's quiet period.
  void LetTimePass() { clock_.Advance(std::chrono::seconds(21)); }

  // "<title> [<id>].<extension>" in the downloads folder.
  std::filesystem::path FileOf(int64_t id, std::string_view extension = "mkv", std::string_view title = "Film") const {
    return paths_.Current() / (std::string(title) + " [" + std::to_string(id) + "]." + std::string(extension));
  }

  std::string MoviePath(int64_t content_id, std::string_view extension = "mkv") const {
    return "/movie/u/p/" + std::to_string(content_id) + "." + std::string(extension);
  }

  // Members are built in this order and destroyed in reverse. The folder must come before the
  // database and paths made from it, the clock before the line, and the fetcher before the queue
  // that refers to it.
  testing::TempFolder folder_;
  data::Database database_;
  host::ManualClock clock_;
  live::ProviderLine line_;
  testing::FakeProvider provider_;
  FixedDiscovery discovery_;
  DownloadPaths paths_;
  host::HttpClientFactory clients_;
  std::unique_ptr<HttpDownloadFetcher> fetcher_;
  std::unique_ptr<Downloads> downloads_;
};

}  // namespace morvanta::library::testing_support
