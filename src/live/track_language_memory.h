#pragma once
// Which audio and subtitle languages each viewer profile chose, counted per label in the table
// `track_language_choices`, so that the next item can pre-select what the viewer usually picks.
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "host/clock.h"
#include "live/preferred_tracks.h"

namespace morvanta::live {

class ITrackLanguageMemory {
 public:
  virtual ~ITrackLanguageMemory() = default;
  // Counts one choice of `tag` for the profile: nothing unless `profile_id` > 0 names a profile,
  // the trimmed tag is not empty and `kind` is exactly "audio" or "subtitle". Database failures
  // are passed on.
  virtual void Remember(int64_t profile_id, std::string_view kind, std::string_view tag, std::stop_token cancel) = 0;
  // The profile's choices of that kind, most chosen first, then most recent first; empty for a
  // profile id <= 0 without asking the database.
  virtual std::vector<LanguageChoice> Choices(int64_t profile_id, std::string_view kind, std::stop_token cancel) = 0;
};

class TrackLanguageMemory final : public ITrackLanguageMemory {
 public:
  TrackLanguageMemory(const data::Database& database, const host::IClock& clock) : database_(database), clock_(clock) {}

  void Remember(int64_t profile_id, std::string_view kind, std::string_view tag, std::stop_token cancel) override;
  std::vector<LanguageChoice> Choices(int64_t profile_id, std::string_view kind, std::stop_token cancel) override;

 private:
  const data::Database& database_;
  const host::IClock& clock_;
};

}  // namespace morvanta::live
