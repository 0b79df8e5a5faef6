#include "contract/profile_records.h"

#include <cmath>
#include <limits>

namespace morvanta::contract {

std::int64_t ProgressBody::Whole(double x) {
  if (!std::isfinite(x) || x <= 0) return 0;
  // 2^63 and above do not fit: saturate instead of wrapping.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(x);
}

}  // namespace morvanta::contract
