/*
 * Reads loosely typed JSON rows for the library endpoints and builds playback addresses. Id and
 * Text accept absent members, so callers can chain them with Member without checking first, as
 * RefusedByProfile does when it turns a row into the target for the parental check.
 */
#include "api/library/library_rows.h"

#include <cmath>

#include "data/json_numbers.h"
#include "live/stream_token_signer.h"
#include "parental/parental_check.h"
#include "providers/xtream_values.h"

namespace morvanta::api::library {

std::int64_t LibraryRows::Id(const Json* value) {
  const double number = std::trunc(data::JsonNumbers::Read(value));
  // 2^63 is exactly representable; anything at or beyond it (or NaN, or infinite) is no id.
  constexpr double kLimit = 9223372036854775808.0;
  // The lower bound is inclusive because -2^63 fits a 64-bit integer while 2^63 does not; casting
  // a value outside the range would be undefined. So 12.9 gives 12, and 1e19 gives 0.
  if (!std::isfinite(number) || number >= kLimit || number < -kLimit) return 0;
  return static_cast<std::int64_t>(number);
}

const LibraryRows::Json* LibraryRows::Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

std::string LibraryRows::Text(const Json& object, std::string_view name) {
  return providers::XtreamValues::Text(Member(object, name)).value_or("");
}

bool LibraryRows::RefusedByProfile(const data::Database& db, const Json& row, std::stop_token stop) {
  const parental::PlaybackTarget target{Text(row, "content_type"), Id(Member(row, "content_id")),
                                        Id(Member(row, "server_id"))};
  return parental::ParentalCheck::Refuses(db, target, stop);
}

std::string LibraryRows::SessionAddress(int port, std::string_view session_id, std::string_view playlist) {
  std::string address = live::ProxyAddress::Of(port);
  address.append("/hls/").append(session_id).append("/").append(playlist);
  return address;
}

}  // namespace morvanta::api::library
