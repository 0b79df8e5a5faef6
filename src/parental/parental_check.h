#pragma once
// The one question the download and recording routes ask before they act on an item: may the
// active profile play it? Asked for every target, whatever its id; an item without a catalogue
// row is allowed.
#include <stop_token>

#include "data/database.h"
#include "parental/playback_target.h"

namespace morvanta::parental {

class ParentalCheck {
 public:
  // Loads the active profile's rules and asks whether they block `target`. Database failures
  // reach the caller.
  static bool Refuses(const data::Database& db, const PlaybackTarget& target, std::stop_token stop = {});
};

}  // namespace morvanta::parental
