#include "parental/parental_check.h"

#include "parental/parental_rules.h"

namespace morvanta::parental {

bool ParentalCheck::Refuses(const data::Database& db, const PlaybackTarget& target, std::stop_token stop) {
  return ParentalRules::Load(db, stop)->BlocksPlayback(db, target, stop);
}

}  // namespace morvanta::parental
