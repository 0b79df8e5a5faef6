#pragma once
// The outcome of one call of the Xtream Codes API: the parsed JSON payload, or why there is none.
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "providers/number_spellings.h"

namespace morvanta::providers {

enum class XtreamFailure : int32_t {
  None = 0,         // the call succeeded
  TimedOut = 1,     // the provider API client's own time-out elapsed
  Unreachable = 2,  // a network failure of any kind, or a cancellation asked for by the caller
  Refused = 3,      // the provider answered with a status outside 200–299
  Garbage = 4,      // the body is not valid JSON
  Empty = 5,        // the body is empty (after trimming) or is the JSON literal null
};

struct XtreamAnswer {
  // The parsed body (object, array, string, number or boolean); present exactly when cause is None.
  // Shared, never changed: copies of an answer hold the same payload.
  std::shared_ptr<const nlohmann::ordered_json> payload;
  XtreamFailure cause = XtreamFailure::None;
  // The HTTP status; only Refused answers carry it.
  std::optional<int32_t> status;
  // The text the provider wrote for the payload's numbers that read back otherwise; may be null.
  std::shared_ptr<const NumberSpellings> spellings;

  bool Succeeded() const { return cause == XtreamFailure::None; }

  static XtreamAnswer Ok(nlohmann::ordered_json value) {
    return XtreamAnswer{std::make_shared<const nlohmann::ordered_json>(std::move(value)), XtreamFailure::None, std::nullopt,
                        nullptr};
  }
  static XtreamAnswer Ok(SpelledJson parsed) {
    return XtreamAnswer{std::move(parsed.value), XtreamFailure::None, std::nullopt, std::move(parsed.spellings)};
  }
  static XtreamAnswer Failed(XtreamFailure cause, std::optional<int32_t> status = std::nullopt) {
    return XtreamAnswer{nullptr, cause, status, nullptr};
  }

  // By value, the payload by identity.
  friend bool operator==(const XtreamAnswer&, const XtreamAnswer&) = default;
};

}  // namespace morvanta::providers
