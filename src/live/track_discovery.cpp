/*
 * Finds an item's tracks, running time and container extension by trying sources in a fixed order
 * and stopping at the first useful answer. For tracks, the stream address is worked out first,
 * then the provider's item information is asked (not for "m3u" accounts), and last comes either a
 * probe or the session memory. For running times, the stored catalogue is read before the
 * provider. Both paths share Info for the provider request and the static readers for loosely
 * typed JSON, and wrap their fallible provider and probe steps so that failures become empty
 * answers while cancellation still reaches the caller.
 */
#include "live/track_discovery.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contract/unicode_text.h"
#include "contract/value_parsers.h"
#include "data/config_store.h"
#include "data/json_numbers.h"
#include "host/cancellation.h"
#include "host/http_client_text.h"
#include "host/log.h"
#include "media/codec_ladder.h"
#include "providers/servers.h"
#include "providers/stream_url.h"

namespace morvanta::live {
namespace {

using Json = ITrackDiscovery::Json;

// Whole milliseconds of `seconds`, truncated toward zero; none when they do not fit.
std::optional<int64_t> Milliseconds(double seconds) {
  // 90.5 s becomes 90500. The bounds lie just inside the int64_t range, since casting a double
  // outside it is undefined; NaN and infinity are refused by `isfinite`.
  const double ms = std::trunc(seconds * 1000.0);
  if (!std::isfinite(ms) || ms >= 9.2e18 || ms <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(ms);
}

// The order of `names` is the order of preference; a member that is present but empty does not
// stop the search.
std::string FirstNonEmpty(const Json& entry, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (auto text = TrackDiscovery::Text(TrackDiscovery::Member(entry, name)); text && !text->empty()) return *text;
  }
  return "";
}

// Runs `work`; any failure but cancellation becomes `fallback`.
template <class Work, class Value>
auto ExceptCancellation(Work work, Value fallback) -> decltype(work()) {
  try {
    // The cancellation handler stands before the general one so that a stop is passed on rather
    // than answered with the fallback.
    return work();
  } catch (const host::OperationCancelled&) {
    throw;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

const std::vector<std::string_view>& TrackDiscovery::DurationKeys() {
  static const std::vector<std::string_view> keys = {"duration_secs", "duration_in_seconds", "duration"};
  return keys;
}

// The pointer refers into `object` and is valid only while that value lives unchanged. A
// non-object gives nullptr, so lookups on unexpected provider data need no type check first.
const Json* TrackDiscovery::Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> TrackDiscovery::Text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Numbers and booleans arrive here, so 90 reads as "90" and `true` as "true". The `replace`
  // handler keeps invalid UTF-8 inside a nested value from throwing.
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

// Going through Text makes 42 and "42" read alike.
std::optional<int64_t> TrackDiscovery::Number(const Json* value) {
  const auto text = Text(value);
  if (!text) return std::nullopt;
  return contract::ValueParsers::Int64(*text);
}

std::optional<double> TrackDiscovery::Numeric(const Json* value) {
  const auto text = Text(value);
  if (!text) return std::nullopt;
  return data::JsonNumbers::ParseFloat(*text);
}

bool TrackDiscovery::IsFalsy(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_array() || value->is_object()) return value->empty();
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  // A value that cannot be read as a number counts as present, not as falsy.
  const auto number = Numeric(value);
  return number && *number == 0;
}

// The items are borrowed pointers into `value`, which must outlive the returned vector.
std::vector<const Json*> TrackDiscovery::Sequence(const Json* value) {
  std::vector<const Json*> items;
  if (value == nullptr) return items;
  if (value->is_object()) {
    items.push_back(value);
  } else if (value->is_array()) {
    for (const auto& element : *value) {
      if (element.is_object()) items.push_back(&element);
    }
  }
  return items;
}

std::optional<int64_t> TrackDiscovery::ParseDurationMs(const Json* value) {
  const auto text = Text(value);
  if (!text || text->empty()) return std::nullopt;
  std::string dotted = *text;
  std::replace(dotted.begin(), dotted.end(), ',', '.');
  if (const auto seconds = data::JsonNumbers::ParseFloat(dotted)) {
    // Written as a negated comparison so that NaN is refused too. Exactly 60 is refused as well,
    // while 5400 gives 5400000. A plain number that is too small ends here and is not tried as a
    // clock time.
    if (!(*seconds > 60)) return std::nullopt;
    return Milliseconds(*seconds);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = *text;
  while (true) {
    const std::size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Text without a colon that was not a number ends here, as does anything with more than three
  // parts.
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  int64_t whole = 0;
  // Folds all parts but the last in base 60. For "1:30:15", `whole` goes from 1 to 90, and below
  // 90 * 60 + 15 = 5415 s gives 5415000 ms. The one-minute floor above does not apply to this
  // form: "0:45" gives 45000.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto number = contract::ValueParsers::Int32(parts[i]);
    if (!number) return std::nullopt;
    whole = whole * 60 + *number;
  }
  const auto seconds = data::JsonNumbers::ParseFloat(parts.back());
  if (!seconds) return std::nullopt;
  return Milliseconds(static_cast<double>(whole) * 60 + *seconds);
}

Json TrackDiscovery::EmptyTracks() {
  Json tracks = Json::object();
  tracks["audio_tracks"] = Json::array();
  tracks["subtitle_tracks"] = Json::array();
  return tracks;
}

bool TrackDiscovery::HasTracks(const Json& tracks) {
  for (const auto name : {"audio_tracks", "subtitle_tracks"}) {
    const Json* list = Member(tracks, name);
    if (list != nullptr && list->is_array() && !list->empty()) return true;
  }
  return false;
}

// Other content types return "" without touching the database. The item id is matched together
// with the server id.
std::string TrackDiscovery::ContainerExtension(int64_t server_id, std::string_view content_type, int64_t content_id,
                                               std::stop_token cancel) {
  std::string_view sql;
  if (content_type == "movie") {
    sql = "SELECT container_extension FROM movies WHERE stream_id = @p0 AND server_id = @p1";
  } else if (content_type == "episode") {
    sql = "SELECT container_extension FROM episodes WHERE ep_id = @p0 AND server_id = @p1";
  } else {
    return "";
  }
  const auto row = database_.QuerySingle(sql, {content_id, server_id}, std::move(cancel));
  if (!row) return "";
  const auto text = Text(Member(*row, "container_extension"));
  if (!text) return "";
  // Blanks are trimmed first, since a leading one would hide the dots from this loop: " .mkv "
  // becomes "mkv". Letter case is kept.
  std::string_view extension = host::TrimWhiteSpace(*text);
  while (extension.starts_with('.')) extension.remove_prefix(1);
  return std::string(extension);
}

std::string TrackDiscovery::BuildUrl(const Json& server, std::string_view kind, int64_t stream_id,
                                     std::string_view extension) {
  const std::string url = Text(Member(server, "server_url")).value_or("");
  const std::string username = Text(Member(server, "username")).value_or("");
  const std::string password = providers::Servers::PasswordOf(&server, secrets_);
  // An address that cannot be built becomes "", which Tracks answers with the empty track list.
  try {
    return providers::StreamUrl::Build(url, username, password, kind, stream_id, extension);
  } catch (const providers::ArgumentError&) {
    return "";
  }
}

Json TrackDiscovery::Tracks(const Json& server, std::string_view content_type, int64_t stream_id,
                            std::stop_token cancel, bool may_probe) {
  const int64_t server_id = Number(Member(server, "id")).value_or(0);
  const std::string server_type = Text(Member(server, "server_type")).value_or("xtream");
  // Info knows only "movie" and "series", so an episode is renamed for provider calls. The
  // catalogue lookup below still needs the original `content_type`.
  const std::string_view kind = content_type == "episode" ? std::string_view("series") : content_type;

  std::string address;
  if (server_type == "m3u") {
    address = data::ConfigStore::StreamUrl(database_, secrets_, server_id, stream_id, cancel);
  } else {
    const std::string stored = ContainerExtension(server_id, content_type, stream_id, cancel);
    // An unknown extension is passed as no value rather than as an empty one. Only the first
    // extension of the resulting order is used; the others are not tried.
    const auto order =
        media::CodecLadder::ExtensionOrder(stored.empty() ? std::nullopt : std::optional<std::string>(stored), false);
    address = BuildUrl(server, kind, stream_id, order.empty() ? std::string() : order.front());
  }
  // Without an address there is nothing to probe or recall, so the provider is not asked either.
  if (address.empty()) return EmptyTracks();

  if (server_type != "m3u") {
    auto tracks = ExceptCancellation([&] { return ProviderTracks(server, kind, stream_id, cancel); },
                                     std::optional<Json>());
    // An answer with two empty lists counts as no answer, so the search goes on to the next
    // source.
    if (tracks && HasTracks(*tracks)) return *tracks;
  }
  // A permitted probe is final: even an empty result is returned without consulting the memory.
  if (may_probe) return ProbeTracks(address, cancel);
  // The memory is looked up by address, so a session's tracks are found only if they were
  // remembered under this same text.
  if (auto remembered = memory_.Recall(address)) {
    host::LogLine("[tracks] the line is carrying a stream; answering with what that stream turned out to hold");
    return *remembered;
  }
  host::LogLine("[tracks] the line is carrying a stream; the source is left alone");
  return EmptyTracks();
}

// An inspector that returns nothing and one that throws both end in the empty track list; only
// cancellation gets out.
Json TrackDiscovery::ProbeTracks(const std::string& address, const std::stop_token& cancel) {
  return ExceptCancellation(
      [&] {
        const auto info = inspector_.Inspect(address, ProbeBudget(), cancel);
        return info ? info->Tracks() : EmptyTracks();
      },
      EmptyTracks());
}

// No value means the kind is not supported. A supported kind whose information names no tracks
// gives two empty lists, which the caller tells apart with HasTracks.
std::optional<Json> TrackDiscovery::ProviderTracks(const Json& server, std::string_view kind, int64_t stream_id,
                                                   const std::stop_token& cancel) {
  const auto info = Info(server, kind, stream_id, false, cancel);
  if (!info) return std::nullopt;
  Json audio = Json::array();
  for (const Json* entry : Sequence(Member(*info, "audio"))) {
    Json track = Json::object();
    // The size before the push gives consecutive indexes from 0. Sequence has already dropped
    // elements that are not objects, so these do not use up an index.
    track["index"] = audio.size();
    track["language"] = FirstNonEmpty(*entry, {"language", "lang", "codec_name"});
    track["codec"] = contract::UnicodeText::ToUpperInvariant(Text(Member(*entry, "codec_name")).value_or(""));
    track["title"] = Text(Member(*entry, "title")).value_or("");
    audio.push_back(std::move(track));
  }
  Json subtitles = Json::array();
  for (const Json* entry : Sequence(Member(*info, "subtitles"))) {
    Json track = Json::object();
    track["index"] = subtitles.size();
    track["language"] = FirstNonEmpty(*entry, {"language", "lang"});
    // Kept as an empty text so that subtitle tracks have the same members as audio tracks.
    track["codec"] = "";
    track["title"] = Text(Member(*entry, "title")).value_or("");
    subtitles.push_back(std::move(track));
  }
  Json tracks = Json::object();
  tracks["audio_tracks"] = std::move(audio);
  tracks["subtitle_tracks"] = std::move(subtitles);
  return tracks;
}

// Gives no value for an unsupported kind, but an empty object when the provider was asked and had
// nothing usable. The result is a copy, so it outlives the answer it came from.
std::optional<Json> TrackDiscovery::Info(const Json& server, std::string_view kind, int64_t id,
                                         bool accept_whole_answer, const std::stop_token& cancel) {
  std::string_view action;
  std::string_view parameter;
  if (kind == "movie") {
    action = "get_vod_info";
    parameter = "vod_id";
  } else if (kind == "series") {
    action = "get_series_info";
    parameter = "series_id";
  } else {
    return std::nullopt;
  }
  const std::string url = Text(Member(server, "server_url")).value_or("");
  const std::string username = Text(Member(server, "username")).value_or("");
  const std::string password = providers::Servers::PasswordOf(&server, secrets_);
  const auto answer =
      api_.Fetch(url, username, password, action, {{std::string(parameter), std::to_string(id)}}, cancel);
  // Checked before the payload is judged, so that a request ended by a stop is not taken for an
  // empty answer.
  host::ThrowIfStopped(cancel);
  if (!answer.payload || !answer.payload->is_object()) return Json::object();
  const Json& payload = *answer.payload;
  if (const Json* info = Member(payload, "info"); info != nullptr && info->is_object()) return *info;
  // Accepts an answer that carries its fields at the top level. If "info" exists but is not an
  // object, the whole answer is not used in its place.
  if (accept_whole_answer && !payload.contains("info")) return payload;
  return Json::object();
}

std::optional<int64_t> TrackDiscovery::StoredDurationMs(int64_t server_id, std::string_view kind, int64_t id,
                                                        const std::stop_token& cancel) {
  std::string_view sql;
  int64_t factor = 1;
  if (kind == "movie") {
    sql = "SELECT runtime_minutes AS length FROM movies WHERE stream_id = @p0 AND server_id = @p1";
    // Films are stored in minutes and episodes in milliseconds, hence the factor: 95 minutes
    // become 5700000 ms.
    factor = 60'000;
  } else if (kind == "series") {
    sql = "SELECT duration_ms AS length FROM episodes WHERE ep_id = @p0 AND server_id = @p1";
  } else {
    return std::nullopt;
  }
  const auto row = database_.QuerySingle(sql, {id, server_id}, cancel);
  if (!row) return std::nullopt;
  const auto length = Number(Member(*row, "length"));
  // The division tests for overflow before the multiplication takes place. Zero and negative
  // lengths count as unknown, so that DurationMs goes on to ask the provider.
  if (!length || *length <= 0 || *length > std::numeric_limits<int64_t>::max() / factor) return std::nullopt;
  return *length * factor;
}

int64_t TrackDiscovery::DurationMs(const Json& server, std::string_view kind, int64_t id, std::stop_token cancel) {
  return ExceptCancellation(
      [&]() -> int64_t {
        const int64_t server_id = Number(Member(server, "id")).value_or(0);
        if (const auto stored = StoredDurationMs(server_id, kind, id, cancel)) return *stored;
        // Only a film may have its fields outside "info".
        const auto info = Info(server, kind, id, kind == "movie", cancel);
        if (!info) return 0;
        // An empty or unreadable value moves on to the next key. With "duration_secs" 0 and
        // "duration" "1:35:00", the first is falsy and the second gives 5700000.
        for (const auto key : DurationKeys()) {
          const Json* value = Member(*info, key);
          if (IsFalsy(value)) continue;
          if (const auto ms = ParseDurationMs(value)) return *ms;
        }
        return 0;
      },
      int64_t{0});
}

}  // namespace morvanta::live
