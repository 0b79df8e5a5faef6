#pragma once
// Refreshes the provider's short per-channel guide of a few channels of one Xtream Codes account
// and stores it under each channel's synthetic guide key.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "data/database.h"
#include "host/clock.h"
#include "providers/epg_importer.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::providers {

struct XtreamEpgRefresh {
  int32_t requested = 0;  // stream ids taken into the refresh
  int32_t refreshed = 0;  // channels asked from the provider
  int32_t skipped = 0;    // channels not asked: covered by an imported guide, asked recently, or no usable account
  int32_t stored = 0;     // programmes stored
  bool complete = true;   // false when the time budget ran out before every channel was considered
};

class IXtreamEpg {
 public:
  virtual ~IXtreamEpg() = default;
  // Takes the first 20 distinct positive `stream_ids` and, within 20 s, asks the provider's
  // "get_short_epg" (12 entries) for each of those channels of `server_id` that needs it; unless
  // `force`, a channel whose imported guide has a programme on air, or that was asked within the
  // last 3 h, is passed over. Playlist accounts are never asked. A new answer replaces the stored
  // short-guide programmes it overlaps. Database failures and `stop` (host::OperationCancelled)
  // throw; what was stored before stays.
  virtual XtreamEpgRefresh Refresh(int64_t server_id, std::span<const int64_t> stream_ids, bool force,
                                   std::stop_token stop) = 0;
};

class XtreamEpg final : public IXtreamEpg {
 public:
  static constexpr std::size_t kMaxStreamIds = 20;
  static constexpr std::chrono::seconds kBudget{20};
  static constexpr std::string_view kListingLimit = "12";
  static constexpr int64_t kAskInterval = 10800;  // seconds between two asks of one channel

  // `secrets` opens the stored password; PlainSecrets when none is given. `clock` gives the time of
  // the asks and measures the budget.
  XtreamEpg(const data::Database& database, IXtreamApi& xtream, EpgImporter& store, host::IClock& clock,
            security::ISubscriptionSecrets* secrets = nullptr);

  XtreamEpgRefresh Refresh(int64_t server_id, std::span<const int64_t> stream_ids, bool force,
                           std::stop_token stop) override;

  // "epg_short_<server id>_<stream id>": the `config` key holding the Unix seconds of a channel's last ask.
  static std::string AskedKey(int64_t server_id, int64_t stream_id);

 private:
  bool AskedRecently(int64_t server_id, int64_t stream_id, int64_t now, std::stop_token stop) const;
  bool CoveredByImport(std::optional<std::string_view> guide_id, int64_t now, std::stop_token stop) const;
  void ClearWindow(std::string_view guide_key, int64_t from, int64_t to, std::stop_token stop) const;

  const data::Database& database_;
  IXtreamApi& xtream_;
  EpgImporter& store_;
  host::IClock& clock_;
  security::ISubscriptionSecrets& secrets_;
};

}  // namespace morvanta::providers
