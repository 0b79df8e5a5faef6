/*
 * Remembers per server whether a capability was allowed or refused, and answers Unknown once that
 * knowledge is too old. Known and Remember both consult the learning setting before touching the
 * table; Known then leaves the verdict on the stored row to Capabilities::Read.
 */
#include "live/provider_capabilities.h"

#include "data/json_numbers.h"
#include "data/preferences.h"

namespace morvanta::live {
namespace {

// None for a missing column or a value that is not a number, SQL null included; a fraction is cut
// toward zero.
std::optional<int64_t> IntegerOf(const data::Json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

int64_t SecondsSinceEpoch(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

bool Capabilities::Stale(int64_t measured_at, std::chrono::system_clock::time_point now) {
  // Ages are whole seconds: 604799 is still fresh, 604800 is stale. A measurement dated after
  // `now` has a negative age and counts as fresh.
  return SecondsSinceEpoch(now) - measured_at > 604799;
}

Capability Capabilities::Read(std::optional<int64_t> allowed, std::optional<int64_t> measured_at,
                              std::chrono::system_clock::time_point now) {
  if (!allowed || !measured_at || Stale(*measured_at, now)) return Capability::Unknown;
  return *allowed != 0 ? Capability::Allowed : Capability::Refused;
}

// Both are kept as references and must outlive this object.
ProviderCapabilities::ProviderCapabilities(const data::Database& database, const host::IClock& clock)
    : database_(database), clock_(clock) {}

bool ProviderCapabilities::Learning(std::stop_token stop) const {
  const data::Json settings = data::Preferences::Read(database_, std::move(stop));
  auto it = settings.find("learn_capabilities");
  return data::JsonNumbers::Read(it == settings.end() ? nullptr : &*it) != 0;
}

Capability ProviderCapabilities::Known(int64_t server_id, std::string_view capability, std::stop_token stop) {
  if (!Learning(stop)) return Capability::Unknown;
  auto row = database_.QuerySingle("SELECT allowed, measured_at FROM server_capabilities WHERE server_id=@p0 AND capability=@p1",
                                   {server_id, capability}, stop);
  if (!row) return Capability::Unknown;
  return Capabilities::Read(IntegerOf(*row, "allowed"), IntegerOf(*row, "measured_at"), clock_.Now());
}

void ProviderCapabilities::Remember(int64_t server_id, std::string_view capability, Capability value,
                                    std::string_view detail, std::stop_token stop) {
  // Unknown is dropped, so it never overwrites an earlier measurement.
  if (value == Capability::Unknown || !Learning(stop)) return;
  // There is one row per server and capability; measuring again replaces it and restarts its seven
  // days.
  database_.Execute(
      "INSERT INTO server_capabilities (server_id, capability, allowed, measured_at, detail)\n"
      "VALUES (@p0, @p1, @p2, @p3, @p4)\n"
      "ON CONFLICT(server_id, capability) DO UPDATE SET\n"
      "    allowed     = excluded.allowed,\n"
      "    measured_at = excluded.measured_at,\n"
      "    detail      = excluded.detail",
      {server_id, capability, value == Capability::Allowed ? 1 : 0, clock_.UnixSeconds(), detail}, stop);
}

}  // namespace morvanta::live
