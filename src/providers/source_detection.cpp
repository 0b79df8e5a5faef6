/*
 * Classifies a pasted address by its text alone and, as a separate step, asks the provider whether
 * the account exists. Read normalises the address, takes credentials from its query or from the
 * arguments, and picks the kind from the path. Its result is what Verify expects, since Verify
 * logs in with the server address and credentials found there.
 */
#include "providers/source_detection.h"

#include "data/json_numbers.h"
#include "host/http_client_text.h"
#include "host/http_message.h"
#include "host/url.h"

namespace morvanta::providers {
namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && host::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && host::EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// The value of query item `name` (compared without regard to case), percent-decoded with "+" as a
// blank; several items of that name read as their values joined by ",". None when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  // "username=a&username=b" gives "a,b". "username=" gives an empty text, which still counts as
  // found, while a bare "username" without "=" is skipped and leaves the result at none.
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    const auto equals = item.find('=');
    // The query is cut at "&" and "=" before decoding, so an encoded "%26" or "%3D" inside a
    // password stays part of its value. The name is decoded too: "user%6Eame" matches "username".
    if (equals != std::string_view::npos &&
        host::EqualsIgnoreCase(host::ToValidUtf8(host::PercentDecode(item.substr(0, equals), true)), name)) {
      const std::string value = host::ToValidUtf8(host::PercentDecode(item.substr(equals + 1), true));
      if (found) {
        found->push_back(',');
        found->append(value);
      } else {
        found = value;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

}  // namespace

std::optional<DetectedSource> SourceDetector::Read(std::string_view address, std::optional<std::string_view> username,
                                                   std::optional<std::string_view> password) {
  const std::string_view trimmed = host::TrimWhiteSpace(address);
  if (trimmed.empty()) return std::nullopt;
  std::string text(trimmed);
  if (!StartsWithIgnoreCase(text, "http://") && !StartsWithIgnoreCase(text, "https://")) text.insert(0, "http://");
  const auto url = host::ParseAbsoluteUrl(text);
  if (!url || !host::IsHostName(url->host)) return std::nullopt;

  DetectedSource source;
  source.server_url = url->scheme + "://" + url->host;
  if (!url->default_port && url->port) source.server_url += ":" + std::to_string(*url->port);
  source.username = QueryValue(url->query, "username").value_or(std::string(username.value_or("")));
  source.password = QueryValue(url->query, "password").value_or(std::string(password.value_or("")));

  const bool credentials = !source.username.empty() && !source.password.empty();
  if (credentials && (EndsWithIgnoreCase(url->path, "/get.php") || EndsWithIgnoreCase(url->path, "/player_api.php"))) {
    source.kind = SourceKind::Xtream;
    source.playlist_url = text;
  } else if (credentials && (url->path.empty() || url->path == "/")) {
    source.kind = SourceKind::Xtream;
    source.playlist_url = PlaylistFor(source.server_url, source.username, source.password);
  } else {
    source.kind = SourceKind::Playlist;
    source.playlist_url = text;
  }
  return source;
}

std::string SourceDetector::PlaylistFor(std::string_view server_url, std::string_view username,
                                        std::string_view password) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  // Encoding keeps a credential from breaking the query apart: the password "a&b" is written
  // "a%26b", which QueryValue turns back into "a&b".
  return std::string(server_url) + "/get.php?username=" + host::PercentEncode(username) +
         "&password=" + host::PercentEncode(password) + "&type=m3u_plus&output=mpegts";
}

std::optional<nlohmann::ordered_json> SourceDetector::Verify(IXtreamApi& api, const DetectedSource& source,
                                                             std::stop_token stop) {
  const auto answer = api.Fetch(source.server_url, source.username, source.password, "get_account_info", {}, stop);
  if (!answer.payload || !answer.payload->is_object()) return std::nullopt;
  const auto user_info = answer.payload->find("user_info");
  if (user_info == answer.payload->end() || !user_info->is_object()) return std::nullopt;
  const auto auth = user_info->find("auth");
  const double value = data::JsonNumbers::Read(auth == user_info->end() ? nullptr : &*auth);
  // A NaN is unequal to 1 as well, so it is refused here like any other number. The object is
  // returned as a copy because `answer` ends with this call.
  if (value != 1) return std::nullopt;
  return *user_info;
}

}  // namespace morvanta::providers
