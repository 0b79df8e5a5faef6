/*
 * Defines plain value types for JSON bodies and responses; they hold data and check nothing. Each
 * struct is followed by a MORVANTA_RECORD line naming the same members in the same order, so a
 * change to one has to be carried over to the other. Optional members have an empty state apart
 * from 0, false or empty text, while plain numbers start at 0 and cannot show that they were never
 * set. The defaulted comparison covers every member, whether or not the list names it.
 */
#pragma once
// Records of the channel, guide, playback, frame, history and settings routes. Members are the
// JSON names, in writing order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/json_record.h"

namespace morvanta::contract {

struct ChannelOrderBody {
  std::optional<std::int64_t> profile_id;
  std::optional<std::int64_t> server_id;
  // No list and an empty list are different values, and order counts in comparisons: {1, 2} does
  // not equal {2, 1}.
  std::optional<std::vector<std::int64_t>> stream_ids;
  bool operator==(const ChannelOrderBody&) const = default;
};
MORVANTA_RECORD(ChannelOrderBody, profile_id, server_id, stream_ids)

struct ChannelPreferenceBody {
  std::optional<std::int64_t> profile_id;
  std::optional<std::int64_t> server_id;
  // Three states: true, false and not given. A default-constructed record therefore differs from
  // one with favourite set to false.
  std::optional<bool> favourite;
  std::optional<bool> hidden;
  std::optional<std::int64_t> sort_order;
  bool operator==(const ChannelPreferenceBody&) const = default;
};
MORVANTA_RECORD(ChannelPreferenceBody, profile_id, server_id, favourite, hidden, sort_order)

struct ChannelWarmBody {
  std::optional<std::int64_t> server_id;
  std::optional<std::int64_t> stream_id;
  bool operator==(const ChannelWarmBody&) const = default;
};
MORVANTA_RECORD(ChannelWarmBody, server_id, stream_id)

struct EpgImportBody {
  std::optional<std::string> epg_url;
  bool operator==(const EpgImportBody&) const = default;
};
MORVANTA_RECORD(EpgImportBody, epg_url)

struct EpgImportResponse {
  std::optional<std::string> status;
  std::optional<std::string> url;
  bool operator==(const EpgImportResponse&) const = default;
};
MORVANTA_RECORD(EpgImportResponse, status, url)

struct EpgRefreshBody {
  std::optional<std::int64_t> server_id;
  std::optional<std::vector<std::int64_t>> stream_ids;
  std::optional<bool> force;
  bool operator==(const EpgRefreshBody&) const = default;
};
MORVANTA_RECORD(EpgRefreshBody, server_id, stream_ids, force)

struct FrameBody {
  // Starts at 0, so a default-constructed body equals one given 0 here, unlike the optional ids of
  // ChannelWarmBody.
  std::int64_t profile_id = 0;
  std::optional<std::string> content_type;
  std::int64_t content_id = 0;
  std::int64_t server_id = 0;
  std::optional<std::string> image_base64;
  bool operator==(const FrameBody&) const = default;
};
MORVANTA_RECORD(FrameBody, profile_id, content_type, content_id, server_id, image_base64)

struct LanguageChoiceBody {
  std::int64_t profile_id = 0;
  std::optional<std::string> kind;
  std::optional<std::string> tag;
  bool operator==(const LanguageChoiceBody&) const = default;
};
MORVANTA_RECORD(LanguageChoiceBody, profile_id, kind, tag)

struct PrepareBody {
  std::optional<std::int64_t> server_id;
  std::optional<std::string> content_type;
  std::optional<std::int64_t> content_id;
  bool operator==(const PrepareBody&) const = default;
};
MORVANTA_RECORD(PrepareBody, server_id, content_type, content_id)

struct PreviewRequest {
  std::int64_t server_id = 0;
  std::optional<std::vector<std::int64_t>> stream_ids;
  bool operator==(const PreviewRequest&) const = default;
};
MORVANTA_RECORD(PreviewRequest, server_id, stream_ids)

struct ResumeResponse {
  std::int64_t position_ms = 0;
  // May be empty, which is distinct from 0, while position_ms always holds a number.
  std::optional<std::int64_t> duration_ms;
  bool operator==(const ResumeResponse&) const = default;
};
MORVANTA_RECORD(ResumeResponse, position_ms, duration_ms)

}  // namespace morvanta::contract
