#pragma once
// The languages of each film's or episode's tracks, learned once and kept in `content_tracks`,
// so that the languages route can answer without asking the provider again.
#include <cstdint>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "host/clock.h"
#include "live/track_discovery.h"

namespace morvanta::live {

struct ContentLanguages {
  std::vector<std::string> audio;     // canonical codes, each once, in order of first appearance
  std::vector<std::string> subtitle;
  bool known = false;  // stored, or just learned

  bool operator==(const ContentLanguages&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ContentLanguages& languages);

class ITrackCatalogue {
 public:
  virtual ~ITrackCatalogue() = default;
  // The stored languages of the item; when none are stored and `learn` is true, the item's tracks
  // are discovered (a probe allowed), their languages stored and answered; when none are stored
  // and `learn` is false, unknown empty lists. Database failures and cancellation are passed on.
  virtual ContentLanguages Languages(const nlohmann::ordered_json& server, std::string_view content_type,
                                     int64_t content_id, bool learn, std::stop_token cancel) = 0;
};

class TrackCatalogue final : public ITrackCatalogue {
 public:
  TrackCatalogue(const data::Database& database, ITrackDiscovery& discovery, const host::IClock& clock)
      : database_(database), discovery_(discovery), clock_(clock) {}

  ContentLanguages Languages(const nlohmann::ordered_json& server, std::string_view content_type, int64_t content_id,
                             bool learn, std::stop_token cancel) override;

  // The canonical languages of a track array (by "language", else by "title"), each once.
  static std::vector<std::string> LanguagesIn(const nlohmann::ordered_json* tracks);
  // The pieces of a ","-joined list, trimmed, empty ones dropped.
  static std::vector<std::string> Split(std::string_view joined);

 private:
  const data::Database& database_;
  ITrackDiscovery& discovery_;
  const host::IClock& clock_;
};

}  // namespace morvanta::live
