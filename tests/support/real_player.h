#pragma once
// A real player for end-to-end tests: a page in headless Chromium (driven by the npm package
// playwright-core) that plays an HLS address with hls.js, forcing the hls.js path, in a muted
// video element. The page and hls.js are served from the test's own loopback server; the tools
// come from the folder scripts/deps.sh installs them into.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_live_hls.h"

namespace morvanta::testing {

struct PlayerOutcome {
  bool ok = false;            // played at least the wanted seconds (and showed the wanted cue)
  std::string why;            // what ended the run ("played", a fatal hls.js error, a time-out)
  double advanced = 0;        // seconds currentTime moved on after playing began
  std::optional<double> cue_start;  // the first subtitle cue's start, as the player timed it
  std::optional<double> cue_shown;  // currentTime when that cue became active
  std::string report;         // the whole report and the page's console, for failure messages
};

class RealPlayer {
 public:
  // Why the player cannot run on this machine (no Chromium, no Node, tools not installed); none
  // when it can.
  static std::optional<std::string> Missing();

  // Serves the page and hls.js from `server` under "/player/".
  explicit RealPlayer(FakeLiveHls& server);

  // Opens the page on `hls_url` and waits until currentTime has moved on `seconds` past the first
  // "playing" (and, with `want_cue`, the first subtitle cue has shown), a fatal hls.js error, or
  // the time-out of 120 s.
  PlayerOutcome Play(const std::string& hls_url, double seconds, bool want_cue = false);

 private:
  FakeLiveHls& server_;
};

}  // namespace morvanta::testing
