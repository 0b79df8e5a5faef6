/*
 * Answers the picture routes by turning request values into calls on ILivePreviews and its results
 * into JSON. Known first parses the comma-separated ids with ChannelsIn, while Ask takes its ids
 * from the body as sent. The handlers keep no state; the walk belongs to the service.
 */
#include "api/playback/live_preview_endpoints.h"

#include <algorithm>
#include <charconv>

#include "contract/json_results.h"
#include "contract/unicode_text.h"

namespace morvanta::api::playback {
namespace {

using contract::Json;
using contract::JsonResults;

}  // namespace

std::vector<std::int64_t> LivePreviewEndpoints::ChannelsIn(const std::optional<std::string>& text) {
  std::vector<std::int64_t> ids;
  if (!text) return ids;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    // On the last piece `comma` is npos, and substr then takes all that is left.
    const std::string_view piece = contract::UnicodeText::TrimWhiteSpace(rest.substr(0, comma));
    // The digit check also turns away a minus sign, which from_chars would accept.
    const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int64_t value = 0;
    if (digits) {
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // A number too large for 64 bits sets `error` and is skipped. "7, 12,x,007" gives 7 and 12,
      // since 007 is 7 again.
      if (error == std::errc() && end == piece.data() + piece.size() &&
          std::find(ids.begin(), ids.end(), value) == ids.end())
        ids.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

host::Reply LivePreviewEndpoints::Known(live::ILivePreviews& previews, std::int64_t server_id,
                                        std::optional<std::string> stream_ids, std::stop_token stop) {
  Json reply = Json::object();
  reply["previews"] = previews.Known(server_id, ChannelsIn(stream_ids), stop);
  reply["working"] = previews.Working();
  return JsonResults::Node(reply);
}

host::Reply LivePreviewEndpoints::Ask(live::ILivePreviews& previews, std::optional<contract::PreviewRequest> body,
                                      std::stop_token stop) {
  // A missing body, missing list and empty list get the same 400, before anything is queued.
  if (!body || !body->stream_ids || body->stream_ids->empty())
    return JsonResults::Coded(400, std::string("preview.no_channels_named"));
  const std::int32_t queued = previews.Ask(body->server_id, *body->stream_ids, stop);
  return JsonResults::Node(Json{{"queued", queued}, {"working", previews.Working()}});
}

host::Reply LivePreviewEndpoints::Halt(live::ILivePreviews& previews) {
  previews.Stop();
  return JsonResults::Node(Json{{"working", false}});
}

}  // namespace morvanta::api::playback
