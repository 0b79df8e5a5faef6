#pragma once
// The running back end with a provider for end-to-end tests of the playback routes: the
// executable (RunningBackend) and the fake live HLS provider, which also answers the Xtream
// Codes account information ("/player_api.php"). Tests add accounts and channels of their own.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "fake_live_hls.h"
#include "loopback_http_client.h"
#include "running_backend.h"

namespace morvanta::testing {

class PlaybackBackend {
 public:
  static constexpr std::string_view kPassword = "secret";

  explicit PlaybackBackend(std::map<std::string, std::string> environment = {});
  ~PlaybackBackend();

  RunningBackend& backend() { return backend_; }
  FakeLiveHls& provider() { return provider_; }
  const data::Database& db() const { return *db_; }
  int port() const { return backend_.port(); }

  // An Xtream Codes account on the fake provider; returns its id.
  std::int64_t AddXtreamAccount(std::optional<std::int64_t> max_connections = std::nullopt);
  // An Xtream Codes account "Films" whose server is `server_url` (a loopback folder of films
  // named "<id>.<extension>"); returns its id.
  std::int64_t AddFilmAccount(const std::string& server_url);
  // A playlist account ("m3u"); returns its id.
  std::int64_t AddPlaylistAccount();
  // Stores the address of a channel of a playlist account.
  void StoreChannelAddress(std::int64_t server_id, std::int64_t stream_id, std::string_view address);
  // Makes the provider's live address of a channel redirect to its sliding live playlist.
  void ServeChannel(std::int64_t server_id, std::int64_t stream_id);
  // The provider path of an Xtream account's live channel: "/live/<user>/secret/<id>.m3u8".
  std::string ChannelPath(std::int64_t server_id, std::int64_t stream_id) const;

  // A request with the API token, addressed (Host) as a browser addresses it: "127.0.0.1:<port>".
  HttpResult Get(std::string target) { return Send("GET", std::move(target)); }
  HttpResult Send(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                  std::string content_type = "application/json");
  // A GET without the token, as a player sends it.
  HttpResult PlayerGet(const std::string& target);
  // "127.0.0.1:<port>".
  std::string Host() const;
  // The path and query of a local address of this back end ("http://127.0.0.1:<port>/…").
  std::string Target(std::string_view local_url) const;

 private:
  FakeLiveHls provider_;
  RunningBackend backend_;
  std::unique_ptr<data::Database> db_;
  std::map<std::int64_t, std::string> users_;  // of the Xtream accounts, each its own
  int playlists_ = 0;
};

}  // namespace morvanta::testing
