/*
 * Pairs a running back end with the fake provider and opens the back end's own database file
 * beside it, so tests can insert accounts and addresses straight into the tables the routes read.
 * Accounts come first: the ids they return select the user name and path under which ServeChannel
 * puts a channel on the provider. Requests then go over loopback HTTP, with the API token through
 * Send or without it through PlayerGet.
 */
#include "playback_backend.h"

namespace morvanta::testing {

// Members are built in declaration order, so backend_ exists before db_ asks it for the database
// path. Destruction runs the other way and closes db_ first.
PlaybackBackend::PlaybackBackend(std::map<std::string, std::string> environment)
    : backend_(std::move(environment)), db_(std::make_unique<data::Database>(backend_.DatabasePath())) {}

PlaybackBackend::~PlaybackBackend() = default;

std::int64_t PlaybackBackend::AddXtreamAccount(std::optional<std::int64_t> max_connections) {
  // Names count up from "viewer1". users_ only grows, so each account gets its own user name and
  // thus its own channel paths.
  const std::string user = "viewer" + std::to_string(users_.size() + 1);
  // An absent max_connections is stored as 0, not as NULL.
  const auto row = db_->QuerySingle(
      "INSERT INTO servers(name, server_url, username, password, server_type, max_connections) "
      "VALUES('Live', @p0, @p1, @p2, 'xtream', @p3) RETURNING id",
      {provider_.Url(""), user, kPassword, max_connections.value_or(0)});
  const auto id = (*row)["id"].get<std::int64_t>();
  users_[id] = user;
  return id;
}

std::int64_t PlaybackBackend::AddFilmAccount(const std::string& server_url) {
  const auto row = db_->QuerySingle(
      "INSERT INTO servers(name, server_url, username, password, server_type, max_connections) "
      "VALUES('Films', @p0, 'u', 'p', 'xtream', 2) RETURNING id",
      {server_url});
  return (*row)["id"].get<std::int64_t>();
}

std::int64_t PlaybackBackend::AddPlaylistAccount() {
  const auto row = db_->QuerySingle(
      "INSERT INTO servers(name, server_url, username, password, server_type) "
      "VALUES('Playlist', @p0, '', '', 'm3u') RETURNING id",
      {provider_.Url("/list" + std::to_string(++playlists_) + ".m3u")});
  return (*row)["id"].get<std::int64_t>();
}

void PlaybackBackend::StoreChannelAddress(std::int64_t server_id, std::int64_t stream_id, std::string_view address) {
  // The key joins both ids, so channel 42 of account 3 is stored under "stream_url_3_42".
  db_->Execute("INSERT OR REPLACE INTO config(key, value) VALUES(@p0, @p1)",
               {"stream_url_" + std::to_string(server_id) + "_" + std::to_string(stream_id), address});
}

std::string PlaybackBackend::ChannelPath(std::int64_t server_id, std::int64_t stream_id) const {
  const auto user = users_.find(server_id);
  // An id that AddXtreamAccount did not return gives an empty user part, as in
  // "/live//secret/5.m3u8".
  return "/live/" + (user == users_.end() ? std::string() : user->second) + "/" + std::string(kPassword) + "/" +
         std::to_string(stream_id) + ".m3u8";
}

void PlaybackBackend::ServeChannel(std::int64_t server_id, std::int64_t stream_id) {
  // Each channel redirects to the same playlist; only the address asked for tells channels apart.
  provider_.Route(ChannelPath(server_id, stream_id),
                  LiveReply{.status = 302, .headers = {{"Location", "/live/index.m3u8"}}});
}

HttpResult PlaybackBackend::Send(std::string method, std::string target, std::optional<std::string> body,
                                 std::string content_type) {
  HttpCall call{.method = std::move(method), .target = std::move(target), .body = std::move(body),
                .timeout = std::chrono::seconds(60), .host = Host()};
  call.headers.emplace_back("X-RADO-Token", backend_.token());
  // A call without a body carries no Content-Type, and an empty content_type leaves the header out
  // even with a body.
  if (call.body && !content_type.empty()) call.headers.emplace_back("Content-Type", std::move(content_type));
  return SendHttp(backend_.port(), call);
}

HttpResult PlaybackBackend::PlayerGet(const std::string& target) {
  return SendHttp(backend_.port(), {.target = target, .host = Host()});
}

std::string PlaybackBackend::Host() const { return "127.0.0.1:" + std::to_string(backend_.port()); }

std::string PlaybackBackend::Target(std::string_view local_url) const {
  const std::string origin = "http://127.0.0.1:" + std::to_string(backend_.port());
  if (local_url.starts_with(origin)) local_url.remove_prefix(origin.size());
  return std::string(local_url);
}

}  // namespace morvanta::testing
