#pragma once
// Reads whatever address a user pasted (a bare server address with separate credentials, an Xtream
// Codes "get.php" or "player_api.php" link, or any playlist address) into what kind of source it is,
// without network traffic, and confirms an Xtream Codes account with one provider call.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/xtream_api.h"

namespace morvanta::providers {

enum class SourceKind : int32_t { Xtream = 0, Playlist = 1 };

struct DetectedSource {
  SourceKind kind = SourceKind::Playlist;
  // Scheme, "://", host and, when not the scheme's default, ":" and the port; lower case, no path.
  std::string server_url;
  std::string username;  // "" when none was found
  std::string password;  // "" when none was found
  // The address as read (with "http://" added when it had no http or https scheme); for a bare
  // server address with credentials, the account's playlist address (PlaylistFor).
  std::string playlist_url;

  friend bool operator==(const DetectedSource&, const DetectedSource&) = default;
};

class SourceDetector {
 public:
  // None for an absent or blank address and for one that does not read as an absolute address
  // with a host name (host::IsHostName).
  // Credentials in the address's query ("username", "password"; names in any case) win over the
  // given ones, even when empty. Xtream when both credentials are non-empty and the path is empty,
  // "/", or ends in "/get.php" or "/player_api.php"; Playlist otherwise.
  static std::optional<DetectedSource> Read(std::string_view address, std::optional<std::string_view> username,
                                            std::optional<std::string_view> password);

  // The account's playlist address: the server address without trailing "/", then
  // "/get.php?username=…&password=…&type=m3u_plus&output=mpegts", both credentials percent-encoded.
  static std::string PlaylistFor(std::string_view server_url, std::string_view username, std::string_view password);

  // Asks the provider "get_account_info" for the detected account; its "user_info" object when
  // that object's "auth" reads as the number 1 (number or numeric text), none for every other
  // answer or provider failure.
  static std::optional<nlohmann::ordered_json> Verify(IXtreamApi& api, const DetectedSource& source,
                                                      std::stop_token stop);
};

}  // namespace morvanta::providers
