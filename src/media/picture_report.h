#pragma once
// The "[player] " lines made from the player's picture reports: when the picture stopped moving,
// and when the player told the viewer the connection went. The playback route prints them beside
// the back end's own lines about the same session. No state is kept.
#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta::media {

class PictureReport {
 public:
  static constexpr std::size_t kMaxFieldCharacters = 200;

  // "[player] picture stopped <stopped for> at <position> with <ahead> unbroken ahead and <held>
  // held (session <id>, <reason or "no reason given">)".
  static std::string Stopped(std::string_view session_id, int64_t position_ms, int64_t stopped_for_ms,
                             int64_t ahead_ms, int64_t held_ms, std::string_view reason);
  // "[player] telling the viewer the connection went, try <attempt> of <attempts>, at <position>
  // after <still for> of the picture not moving (session <id>)".
  static std::string Reconnecting(std::string_view session_id, int attempt, int attempts, int64_t position_ms,
                                  int64_t still_for_ms);
  // The cleaned id, or "none" when it is empty.
  static std::string Named(std::string_view session_id);
  // ms as seconds with exactly one decimal, then "s" (1500 → "1.5s", 0 → "0.0s"); halves round
  // away from zero.
  static std::string Seconds(int64_t ms);
  // Text from the player made fit for one line: valid UTF-8, every control character (line
  // breaks included) a blank, at most 200 characters.
  static std::string OneLine(std::string_view text);
};

}  // namespace morvanta::media
