/*
 * Formats the player's figures and texts as single log lines. Session ids and reasons pass through
 * OneLine before they are inserted, so a line break inside them cannot split the line, and times
 * pass through Seconds.
 */
#include "media/picture_report.h"

#include <algorithm>

#include "host/http_client_text.h"

namespace morvanta::media {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (the text is already valid).
std::size_t SequenceLength(unsigned char lead) {
  // Continuation bytes, 0x80 to 0xBF, cannot lead in valid text, so the second test needs no lower
  // bound: 0xC3 gives 2, 0xE2 gives 3.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool IsControl(std::string_view character) {
  const auto first = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return first < 0x20 || first == 0x7F;
  // U+0080–U+009F are C2 80 – C2 9F; U+2028 and U+2029 (line and paragraph separators) are
  // E2 80 A8 and E2 80 A9.
  if (character.size() == 2) return first == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F;
  return character == "\xE2\x80\xA8" || character == "\xE2\x80\xA9";
}

}  // namespace

std::string PictureReport::OneLine(std::string_view text) {
  const std::string valid = host::ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t characters = 0;
  // The limit counts characters, so 200 four-byte ones, 800 bytes, fit and no sequence is cut in
  // half.
  for (std::size_t offset = 0; offset < valid.size() && characters < kMaxFieldCharacters; ++characters) {
    const std::size_t length = std::min(SequenceLength(static_cast<unsigned char>(valid[offset])), valid.size() - offset);
    const std::string_view character(valid.data() + offset, length);
    if (IsControl(character)) {
      // One blank for each control character: a carriage return with a line feed leaves two.
      out += ' ';
    } else {
      out += character;
    }
    offset += length;
  }
  return out;
}

std::string PictureReport::Named(std::string_view session_id) {
  std::string id = OneLine(session_id);
  return id.empty() ? "none" : id;
}

std::string PictureReport::Seconds(int64_t ms) {
  // Tenths of a second, rounded half away from zero, in integers so no binary fraction creeps in.
  const bool negative = ms < 0;
  // Negating after the conversion to unsigned stays defined for the smallest int64_t, whose
  // magnitude does not fit the signed type.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  // 1250 ms gives 12 plus 1, 13 tenths, printed "1.3s"; 1249 ms stays at 12, "1.2s".
  const uint64_t tenths = magnitude / 100 + (magnitude % 100 >= 50 ? 1 : 0);
  // The sign is dropped when the value rounds to zero: -49 ms prints "0.0s", -50 ms "-0.1s".
  return (negative && tenths != 0 ? "-" : "") + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

std::string PictureReport::Stopped(std::string_view session_id, int64_t position_ms, int64_t stopped_for_ms,
                                   int64_t ahead_ms, int64_t held_ms, std::string_view reason) {
  // Cleaning does not trim, so a reason made only of a line break becomes a blank and counts as
  // given.
  const std::string cleaned_reason = OneLine(reason);
  return "[player] picture stopped " + Seconds(stopped_for_ms) + " at " + Seconds(position_ms) + " with " +
         Seconds(ahead_ms) + " unbroken ahead and " + Seconds(held_ms) + " held" + " (session " +
         Named(session_id) + ", " + (cleaned_reason.empty() ? std::string("no reason given") : cleaned_reason) + ")";
}

std::string PictureReport::Reconnecting(std::string_view session_id, int attempt, int attempts, int64_t position_ms,
                                        int64_t still_for_ms) {
  return "[player] telling the viewer the connection went, try " + std::to_string(attempt) + " of " +
         std::to_string(attempts) + "," + " at " + Seconds(position_ms) + " after " + Seconds(still_for_ms) +
         " of the picture not moving" + " (session " + Named(session_id) + ")";
}

}  // namespace morvanta::media
