/*
 * Turns a catalogue item into a recording request and hands it to the recordings manager. StartFor
 * checks the account row, then the title, then the addresses, and the first one missing decides
 * the refusal, so a request is built only when all three are there. A playlist account gives the
 * one address stored for the item, while other accounts get one built address per container
 * extension. Nothing is kept between calls: the database, secrets, track discovery and manager
 * come in as arguments.
 */
#include "library/catalogue_recordings.h"

#include "data/config_store.h"
#include "media/codec_ladder.h"
#include "providers/servers.h"
#include "providers/stream_url.h"
#include "providers/xtream_values.h"

namespace morvanta::library {

using providers::XtreamValues;

std::optional<std::string> CatalogueRecordings::Text(const Json* node) { return providers::XtreamValues::Text(node); }

RecordingStarted CatalogueRecordings::StartFor(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                              IRecordings& recordings, live::ITrackDiscovery& tracks,
                                              int64_t server_id, std::string_view content_type, int64_t content_id,
                                              int64_t duration_ms, std::stop_token cancel) {
  const auto server = db.QuerySingle("SELECT * FROM servers WHERE id=?", {server_id}, cancel);
  if (!server) return RecordingStarted::Refused(RecordingErrors::kServerMissing);
  std::optional<std::string> title = Title(db, server_id, content_type, content_id, cancel);
  if (!title) return RecordingStarted::Refused(RecordingErrors::kItemNotFound);
  // An empty result from Text compares unequal to "m3u", so an account without a type takes the
  // provider path.
  const bool playlist = Text(XtreamValues::Member(*server, "server_type")) == "m3u";
  // Provider addresses and running times are asked for under "series" for an episode; the title,
  // the stored extension and the request itself keep "episode".
  const std::string kind = content_type == "episode" ? "series" : std::string(content_type);
  std::vector<std::string> candidates =
      playlist ? PlaylistUrl(secrets, db, server_id, content_id, cancel)
               : ProviderUrls(secrets, tracks, *server, server_id, content_type, kind, content_id, cancel);
  if (candidates.empty()) return RecordingStarted::Refused(RecordingErrors::kNoStreamUrl);

  int64_t planned = duration_ms;
  // A length of 0 or less means the caller set none. A movie with 5400000 keeps it; with 0 the
  // track discovery is asked, and a live channel stays at 0. Asking here, after the address check,
  // spares a refused start the lookup.
  if (planned <= 0) {
    planned = playlist || content_type == "live" ? 0 : tracks.DurationMs(*server, kind, content_id, cancel);
  }
  RecordingRequest request;
  request.candidate_urls = std::move(candidates);
  request.server_id = server_id;
  request.content_type = std::string(content_type);
  request.content_id = content_id;
  request.title = std::move(*title);
  request.kind = "recording";
  request.duration_ms = planned;
  return recordings.Start(request, cancel);
}

std::optional<std::string> CatalogueRecordings::Title(const data::Database& db, int64_t server_id,
                                                     std::string_view content_type, int64_t content_id,
                                                     std::stop_token cancel) {
  // `column` must name the column selected by `sql`, because the row is read by that name below.
  const char* column = "title";
  std::string sql = "SELECT title FROM episodes WHERE ep_id=? AND server_id=?";
  if (content_type == "live") {
    column = "name";
    sql = "SELECT name FROM channels WHERE stream_id=? AND server_id=?";
  } else if (content_type == "movie") {
    column = "name";
    sql = "SELECT name FROM movies WHERE stream_id=? AND server_id=?";
  }
  // The item id is bound first and the account id second, as the placeholders stand in all three
  // queries.
  const auto row = db.QuerySingle(sql, {content_id, server_id}, cancel);
  if (!row) return std::nullopt;
  // A null name gives "", which StartFor still takes as found; only a missing row leads to its
  // refusal.
  return Text(XtreamValues::Member(*row, column)).value_or("");
}

std::vector<std::string> CatalogueRecordings::PlaylistUrl(security::ISubscriptionSecrets& secrets,
                                                         const data::Database& db, int64_t server_id,
                                                         int64_t stream_id, std::stop_token cancel) {
  std::string url = data::ConfigStore::StreamUrl(db, secrets, server_id, stream_id, cancel);
  // StartFor tests for an empty list, so a list holding "" would pass as a candidate.
  if (url.empty()) return {};
  return {std::move(url)};
}

std::vector<std::string> CatalogueRecordings::ProviderUrls(security::ISubscriptionSecrets& secrets,
                                                          live::ITrackDiscovery& tracks, const Json& server,
                                                          int64_t server_id, std::string_view content_type,
                                                          std::string_view kind, int64_t content_id,
                                                          std::stop_token cancel) {
  const std::string address = Text(XtreamValues::Member(server, "server_url")).value_or("");
  const std::string user = Text(XtreamValues::Member(server, "username")).value_or("");
  const std::string password = providers::Servers::PasswordOf(&server, secrets);
  std::vector<std::string> extensions;
  if (content_type == "live") {
    extensions.assign(kLiveExtensions.begin(), kLiveExtensions.end());
  } else {
    std::string own = tracks.ContainerExtension(server_id, content_type, content_id, cancel);
    // An empty stored extension is passed as none, so that it is not taken for a real one.
    extensions = media::CodecLadder::ExtensionOrder(own.empty() ? std::nullopt : std::optional(std::move(own)), false);
  }
  std::vector<std::string> urls;
  urls.reserve(extensions.size());
  for (const std::string& extension : extensions) {
    // The order of the extensions becomes the order of `candidate_urls`: a live channel has its
    // "ts" address first and "m3u8" second.
    urls.push_back(providers::StreamUrl::Build(address, user, password, kind, content_id, extension));
  }
  return urls;
}

}  // namespace morvanta::library
