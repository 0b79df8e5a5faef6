/*
 * Stores an uploaded still and serves it back by key. SaveFrame decodes the picture, finds the
 * history row it belongs to, stores the bytes and only then writes the new key into that row. The
 * key in its reply is the one GetFrame takes to open the file. Both take the frame store as an
 * argument and keep no state between calls.
 */
#include "api/library/frame_endpoints.h"

#include <iterator>

#include "contract/json_results.h"

namespace morvanta::api::library {

using contract::JsonResults;

// TooLarge and NotAnImage have their own keys; every other outcome falls to "frame.none_taken",
// the key SaveFrame also gives for a missing body.
std::string FrameEndpoints::MessageFor(media::FrameOutcome outcome) {
  switch (outcome) {
    case media::FrameOutcome::TooLarge:
      return "frame.too_large";
    case media::FrameOutcome::NotAnImage:
      return "frame.unreadable";
    default:
      return "frame.none_taken";
  }
}

host::Reply FrameEndpoints::SaveFrame(const data::Database& db, media::IFrameStore& frames,
                                      std::optional<contract::FrameBody> body, std::stop_token stop) {
  if (!body) return JsonResults::Coded(400, "frame.none_taken");
  auto image = media::FrameStore::Decode(body->image_base64 ? std::optional<std::string_view>(*body->image_base64)
                                                            : std::nullopt);
  if (image.outcome != media::FrameOutcome::Ready) return JsonResults::Coded(400, MessageFor(image.outcome));

  const data::DbValue content_type(body->content_type);
  // The row is looked up before anything is stored, so a picture without a history row leaves no
  // file behind.
  auto row = db.QuerySingle(
      "SELECT frame_key FROM watch_history\n"
      "WHERE profile_id=@p0 AND content_type=@p1 AND content_id=@p2 AND server_id=@p3",
      {body->profile_id, content_type, body->content_id, body->server_id}, stop);
  if (!row) return JsonResults::Node(data::Json::object());
  std::optional<std::string> previous;
  if (const auto& key = (*row)["frame_key"]; key.is_string()) previous = key.get<std::string>();

  // The file comes before the row update: when storing fails, the row still holds its former key.
  auto stored = frames.Save(body->profile_id, image.bytes, previous, stop);
  if (!stored) return JsonResults::Coded(500, "frame.not_stored");
  db.Execute(
      "UPDATE watch_history SET frame_key=@p0\n"
      "WHERE profile_id=@p1 AND content_type=@p2 AND content_id=@p3 AND server_id=@p4",
      {*stored, body->profile_id, content_type, body->content_id, body->server_id}, stop);
  data::Json reply = data::Json::object();
  reply["frame_key"] = *stored;
  return JsonResults::Node(reply);
}

host::Reply FrameEndpoints::GetFrame(media::IFrameStore& frames, std::string key) {
  auto file = frames.Open(key);
  if (!file) {
    // A missing key must not be remembered as missing, unlike the hit below, which may be kept for
    // 31536000 seconds (365 days).
    auto missing = host::Reply::Status(404);
    missing.headers.emplace_back("Cache-Control", "no-store");
    return missing;
  }
  std::string bytes{std::istreambuf_iterator<char>(*file), std::istreambuf_iterator<char>()};
  auto reply = host::Reply::Text(200, std::move(bytes), "image/jpeg");
  reply.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  return reply;
}

}  // namespace morvanta::api::library
