/*
 * Asks the provider for the short guide of a handful of channels, one request after another, and
 * swaps the overlapping stored programmes for the answer. Refresh drives it all: it trims the id
 * list, loads the account, reads the matching channel rows, then decides for each whether to ask.
 * The last ask is kept in the config table, so the waiting time between asks survives a restart.
 * Programmes are written under a synthetic key built from server and stream id, while the check
 * for an imported guide looks under the channel's own guide id.
 */
#include "providers/xtream_epg.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <vector>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "host/safe_url.h"
#include "providers/servers.h"
#include "providers/xtream_short_epg.h"

namespace morvanta::providers {
namespace {

// Reads a column as text. A missing column, a NULL or a non-text value gives "", so callers need
// only one test for an unusable value.
std::string TextOf(const data::Json& row, const char* name) {
  auto found = row.find(name);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A decimal integer written with digits only; none for anything else or when it does not fit.
std::optional<int64_t> ReadDigits(std::string_view text) {
  // This test also turns away a leading minus, which from_chars would otherwise accept.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The database, API, importer and clock are held by reference, so they must outlive this object,
// as must secrets when it is given.
XtreamEpg::XtreamEpg(const data::Database& database, IXtreamApi& xtream, EpgImporter& store, host::IClock& clock,
                     security::ISubscriptionSecrets* secrets)
    : database_(database),
      xtream_(xtream),
      store_(store),
      clock_(clock),
      secrets_(secrets != nullptr ? *secrets : security::PlainSecrets::Instance()) {}

std::string XtreamEpg::AskedKey(int64_t server_id, int64_t stream_id) {
  return "epg_short_" + std::to_string(server_id) + "_" + std::to_string(stream_id);
}

XtreamEpgRefresh XtreamEpg::Refresh(int64_t server_id, std::span<const int64_t> stream_ids, bool force,
                                    std::stop_token stop) {
  XtreamEpgRefresh result;
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  for (int64_t id : stream_ids) {
    // The cap counts ids already accepted, so rejected and repeated ids use up no place: {5, 0, 5,
    // 7} becomes {5, 7} and requested is 2.
    if (ids.size() == kMaxStreamIds) break;
    if (id > 0 && seen.insert(id).second) ids.push_back(id);
  }
  result.requested = static_cast<int32_t>(ids.size());
  if (ids.empty()) return result;

  auto server = database_.QuerySingle("SELECT server_url, username, password, server_type FROM servers WHERE id=@p0",
                                      {server_id}, stop);
  const std::string server_url = server ? TextOf(*server, "server_url") : std::string();
  // Without a server row, an address or an account type that can be asked, the whole request
  // counts as skipped and the provider is not contacted.
  if (!server || TextOf(*server, "server_type") == "m3u" || server_url.empty()) {
    result.skipped = result.requested;
    return result;
  }
  const std::string username = TextOf(*server, "username");
  const std::string password = Servers::PasswordOf(&*server, secrets_);

  // Builds one placeholder per id. @p0 is the server, so ids start at @p1: three ids give
  // "@p1,@p2,@p3". args must be filled in the same order. An id with no channel row returns
  // nothing and shows up only in requested.
  std::string sql = "SELECT stream_id, epg_channel_id FROM channels WHERE server_id=@p0 AND stream_id IN (";
  data::DbArgs args{server_id};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += (i == 0 ? "@p" : ",@p") + std::to_string(i + 1);
    args.emplace_back(ids[i]);
  }
  sql += ")";
  const data::Json channels = database_.Query(sql, args, stop);

  const auto started = clock_.Now();
  // One time stamp serves the whole pass, for the on-air test, the interval test and the recorded
  // ask alike.
  const int64_t now = clock_.UnixSeconds();
  for (const auto& channel : channels) {
    host::ThrowIfStopped(stop);
    auto id_value = channel.find("stream_id");
    if (id_value == channel.end() || !id_value->is_number_integer() || id_value->get<int64_t>() <= 0) continue;
    const int64_t stream_id = id_value->get<int64_t>();
    // The budget is tested between channels only, so a request begun in time runs to its own end.
    // Channels already handled keep their results.
    if (clock_.Now() - started > kBudget) {
      result.complete = false;
      break;
    }
    if (!force) {
      auto guide = channel.find("epg_channel_id");
      std::optional<std::string_view> guide_id;
      if (guide != channel.end() && guide->is_string()) guide_id = guide->get_ref<const std::string&>();
      // The second lookup runs only when no imported programme is on air.
      if (CoveredByImport(guide_id, now, stop) || AskedRecently(server_id, stream_id, now, stop)) {
        ++result.skipped;
        continue;
      }
    }
    // Recorded before the request, so an ask that fails or brings nothing also starts the waiting
    // time, and a failing provider is not asked again on every refresh.
    data::ConfigStore::Set(database_, AskedKey(server_id, stream_id), std::to_string(now), stop);
    XtreamAnswer answer = xtream_.Fetch(server_url, username, password, "get_short_epg",
                                        {{"stream_id", std::to_string(stream_id)}, {"limit", std::string(kListingLimit)}},
                                        stop);
    // Counts asks, whatever the answer was.
    ++result.refreshed;
    const std::string key = EpgChannelKey::Synthetic(server_id, stream_id);
    std::vector<EpgProgramme> programmes = XtreamShortEpg::Parse(answer.payload.get(), key);
    // A failed or empty answer leaves the stored programmes untouched, because nothing is cleared
    // until there is something to put in their place.
    if (programmes.empty()) continue;
    // Finds the earliest start and latest end over all entries, since the listings need not arrive
    // in time order.
    int64_t from = programmes.front().start_time;
    int64_t to = programmes.front().end_time;
    for (const auto& programme : programmes) {
      from = std::min(from, programme.start_time);
      to = std::max(to, programme.end_time);
    }
    // Clearing has to come first; afterwards it would delete the rows just stored.
    ClearWindow(key, from, to, stop);
    result.stored += static_cast<int32_t>(store_.Store(programmes, stop));
  }

  if (result.refreshed > 0) {
    host::LogLine("[epg] " + std::to_string(result.stored) + " programmes for " + std::to_string(result.refreshed) +
                  " channel(s) from " + host::SafeUrl::ForLog(server_url, {username, password}));
  }
  return result;
}

bool XtreamEpg::AskedRecently(int64_t server_id, int64_t stream_id, int64_t now, std::stop_token stop) const {
  auto value = data::ConfigStore::Get(database_, AskedKey(server_id, stream_id), stop);
  if (!value) return false;
  auto asked = ReadDigits(*value);
  // Asked at 1000000, a channel is passed over up to 1010799 and asked again from 1010800. A
  // missing or unreadable stamp counts as never asked.
  return asked && now - *asked < kAskInterval;
}

bool XtreamEpg::CoveredByImport(std::optional<std::string_view> guide_id, int64_t now, std::stop_token stop) const {
  if (!guide_id || guide_id->empty()) return false;
  // The end is exclusive: a programme ending exactly at now no longer covers the channel.
  return database_
      .QuerySingle(
          "SELECT 1 AS covered FROM epg_programmes WHERE channel_id=@p0 AND start_time<=@p1 AND end_time>@p1 LIMIT 1",
          {*guide_id, now}, stop)
      .has_value();
}

void XtreamEpg::ClearWindow(std::string_view guide_key, int64_t from, int64_t to, std::stop_token stop) const {
  // Deletes what overlaps the window and keeps what merely touches it. For 1000 to 2200, a row
  // 900–1000 stays, while 2100–2500 goes as a whole.
  database_.Execute("DELETE FROM epg_programmes WHERE channel_id=@p0 AND end_time > @p1 AND start_time < @p2",
                    {guide_key, from, to}, stop);
}

}  // namespace morvanta::providers
