#pragma once
// Stores guide programmes in `epg_programmes`: whole XMLTV files fetched from an address, and any
// other sequence of programmes (the short guide). A programme with the same channel key, start
// and title as a stored one replaces it.
#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>

#include "data/database.h"
#include "providers/epg_programme.h"
#include "providers/epg_source.h"

namespace morvanta::providers {

class EpgImporter {
 public:
  EpgImporter(const data::Database& database, IEpgSource& source);

  // Fetches the guide at `address`, then reads and stores it in one write transaction, and prints
  // "[epg] <count> programmes stored from <log form of the address>". Returns the count stored.
  // A failed download or a database failure throws, with nothing stored and nothing printed;
  // a malformed document or damaged gzip data does not: what was read before the damage is stored.
  int64_t Import(std::string_view address, std::stop_token stop);

  // Stores `programmes` in order in one write transaction with one prepared statement; programmes
  // without a channel key are passed over. Returns how many were stored. A failure or `stop`
  // (host::OperationCancelled) rolls the whole batch back.
  int64_t Store(const EpgProgrammeSequence& programmes, std::stop_token stop);
  int64_t Store(std::span<const EpgProgramme> programmes, std::stop_token stop);

 private:
  const data::Database& database_;
  IEpgSource& source_;
};

}  // namespace morvanta::providers
