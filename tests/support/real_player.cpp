/*
 * Plays an HLS address in headless Chromium and turns the result into a PlayerOutcome. The
 * constructor puts the page and hls.js on the test server; Play writes the Node driver to a
 * temporary folder, runs it through the shell and reads all it prints. The page gathers its
 * findings in window.__result, which the driver polls until `done` is set or its wait runs out,
 * then prints as JSON. Missing tells beforehand whether the tools are there.
 */
#include "real_player.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "hls_checks.h"
#include "host/url.h"
#include "temp_folder.h"

namespace morvanta::testing {
namespace {

namespace fs = std::filesystem;

// A variable that is unset or empty selects the default folder. Packages are looked up in
// "node_modules" below it.
fs::path ToolsFolder() {
  const char* configured = std::getenv("MORVANTA_PLAYER_TOOLS");
  return configured && *configured ? fs::path(configured) : fs::path("/var/cache/morvanta/player-test");
}

fs::path ChromiumPath() {
  const char* configured = std::getenv("MORVANTA_CHROMIUM");
  return configured && *configured ? fs::path(configured) : fs::path("/usr/bin/chromium");
}

// The page: hls.js always (never the browser's own HLS), a muted video, and a report in
// window.__result that the driver waits for.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>player</title></head><body>
<video id="video" muted autoplay playsinline></video>
<script src="hls.min.js"></script>
<script>
const params = new URLSearchParams(location.search);
const wanted = Number(params.get('seconds'));
const wantCue = params.get('cue') === '1';
const result = window.__result = {done: false, ok: false, why: '', advanced: 0, playingAt: null, cue: null, errors: []};
function finish(ok, why) { if (!result.done) { result.done = true; result.ok = ok; result.why = why; } }
const video = document.getElementById('video');
function watchTrack(track) {
  track.mode = 'showing';
  track.addEventListener('cuechange', () => {
    if (result.cue === null && track.activeCues && track.activeCues.length > 0)
      result.cue = {start: track.activeCues[0].startTime, shown: video.currentTime, text: track.activeCues[0].text};
  });
}
if (!Hls.isSupported()) {
  finish(false, 'hls.js is not supported in this browser');
} else {
  const hls = new Hls();
  hls.subtitleDisplay = true;
  hls.on(Hls.Events.ERROR, (event, data) => {
    result.errors.push(data.type + ' ' + data.details + (data.fatal ? ' (fatal)' : ''));
    if (data.fatal) finish(false, 'fatal hls.js error: ' + data.type + ' ' + data.details);
  });
  hls.on(Hls.Events.SUBTITLE_TRACKS_UPDATED, (event, data) => { if (data.subtitleTracks.length > 0) hls.subtitleTrack = 0; });
  video.textTracks.addEventListener('addtrack', event => watchTrack(event.track));
  hls.on(Hls.Events.MEDIA_ATTACHED, () => hls.loadSource(params.get('src')));
  hls.on(Hls.Events.MANIFEST_PARSED, () => video.play().catch(error => result.errors.push('play: ' + error)));
  hls.attachMedia(video);
  video.addEventListener('playing', () => { if (result.playingAt === null) result.playingAt = video.currentTime; });
  setInterval(() => {
    if (result.playingAt !== null) result.advanced = video.currentTime - result.playingAt;
    if (result.advanced >= wanted && (!wantCue || result.cue !== null)) finish(true, 'played');
  }, 200);
}
</script></body></html>
)";

// The driver: launches Chromium through playwright-core, opens the page and prints the report
// as one JSON line.
constexpr std::string_view kDriver = R"(
const { chromium } = require('playwright-core');
const [pageUrl, executablePath] = process.argv.slice(2);
(async () => {
  const browser = await chromium.launch({
    executablePath, headless: true,
    args: ['--autoplay-policy=no-user-gesture-required', '--headless', '--no-sandbox', '--disable-gpu'],
  });
  const console_lines = [];
  let report = {done: false, ok: false, why: 'no report'};
  try {
    const page = await browser.newPage();
    page.on('console', message => console_lines.push(message.text()));
    page.on('pageerror', error => console_lines.push('page error: ' + error.message));
    await page.goto(pageUrl);
    try {
      await page.waitForFunction(() => window.__result && window.__result.done, null, {timeout: 120000, polling: 250});
    } catch (error) {
      console_lines.push('waiting: ' + error.message);
    }
    report = await page.evaluate(() => window.__result);
    if (!report.done) report.why = 'timed out';
  } catch (error) {
    report.why = 'driver: ' + error.message;
  } finally {
    await browser.close();
  }
  report.console = console_lines;
  process.stdout.write(JSON.stringify(report) + '\n');
})();
)";

}  // namespace

// Checks stop at the first thing missing, so the text names one problem even when several exist.
std::optional<std::string> RealPlayer::Missing() {
  if (!fs::exists(ChromiumPath()))
    return "Chromium is not installed at " + ChromiumPath().string() + " (scripts/deps.sh installs it)";
  // The shell returns a non-zero status when it finds no node on the PATH, so this covers a
  // missing program as well as a failing one.
  if (std::system("node --version > /dev/null 2>&1") != 0) return "Node.js is not installed (scripts/deps.sh)";
  // The second entry is the very file the constructor serves to the page; the first shows that the
  // package the driver requires is present.
  for (const auto* package : {"playwright-core/package.json", "hls.js/dist/hls.min.js"})
    if (!fs::exists(ToolsFolder() / "node_modules" / package))
      return std::string(package) + " is missing from " + ToolsFolder().string() + " (scripts/deps.sh installs it)";
  return std::nullopt;
}

// Only a reference is kept, so the server must outlive the player. hls.js is read from disk here,
// not in Play, so Missing should be asked before a player is made.
RealPlayer::RealPlayer(FakeLiveHls& server) : server_(server) {
  server_.Route("/player/index.html", LiveReply{.content_type = "text/html; charset=utf-8", .body = std::string(kPage)});
  // The page loads "hls.min.js" by a relative address, so both routes must stay in the same
  // folder.
  server_.Route("/player/hls.min.js",
                LiveReply{.content_type = "text/javascript",
                          .body = ReadFileText(ToolsFolder() / "node_modules" / "hls.js" / "dist" / "hls.min.js")});
}

PlayerOutcome RealPlayer::Play(const std::string& hls_url, double seconds, bool want_cue) {
  // Declared first so that it lives for the whole run: node starts inside this folder and loads
  // the driver from it.
  TempFolder folder;
  const fs::path driver = folder / "driver.cjs";
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before node starts. The ".cjs" ending makes Node treat it as CommonJS, which its require call
  // needs.
  std::ofstream(driver) << kDriver;
  // The HLS address is encoded because its own "?" and "&" would otherwise end the `src` parameter
  // early. Seconds go out as std::to_string writes them, so 8 becomes "8.000000", which the page's
  // Number() reads as 8.
  const std::string page = server_.Url("/player/index.html?seconds=" + std::to_string(seconds) +
                                       "&cue=" + (want_cue ? "1" : "0") + "&src=" + host::PercentEncode(hls_url));
  // NODE_PATH lets the driver find playwright-core although it runs from a temporary folder. The
  // 180 s limit is longer than the driver's own 120 s wait, leaving time to start and close the
  // browser and still print a report. Standard error is merged in, so a crash of node shows up in
  // outcome.report. The quotes keep the shell from acting on the "&" in the page address.
  const std::string command = "cd '" + folder.Path().string() + "' && NODE_PATH='" +
                              (ToolsFolder() / "node_modules").string() + "' timeout 180 node driver.cjs '" + page +
                              "' '" + ChromiumPath().string() + "' 2>&1";
  PlayerOutcome outcome;
  // pclose is the deleter, so the pipe is closed on an early return too.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) {
    outcome.why = "could not run node";
    return outcome;
  }
  std::array<char, 4096> buffer{};
  std::string output;
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get())) output += buffer.data();
  // Closing waits for the command to end. Its exit status is not used; success is judged by the
  // report alone.
  pipe.reset();
  outcome.report = output;
  // Other output may come before the report, so its beginning is searched for from the end. This
  // relies on `done` being the first property in both the page's and the driver's report object,
  // since JSON.stringify keeps that order. A console message quoting the same text cannot match,
  // because its quotes are escaped inside the JSON.
  const auto start = output.rfind("{\"done\"");
  if (start == std::string::npos) {
    outcome.why = "no report from the driver";
    return outcome;
  }
  // With exceptions off, bad JSON gives a discarded value, which becomes an ordinary failed
  // outcome.
  const auto report = nlohmann::json::parse(output.substr(start), nullptr, false);
  if (report.is_discarded()) {
    outcome.why = "unreadable report";
    return outcome;
  }
  // The defaults matter when the driver fails before the page reports: its own object has no
  // `advanced` or `cue`.
  outcome.ok = report.value("ok", false);
  outcome.why = report.value("why", "");
  outcome.advanced = report.value("advanced", 0.0);
  // The page leaves `cue` null until a subtitle shows, and then both times stay empty rather than
  // 0.
  if (report.contains("cue") && report["cue"].is_object()) {
    outcome.cue_start = report["cue"].value("start", 0.0);
    outcome.cue_shown = report["cue"].value("shown", 0.0);
  }
  return outcome;
}

}  // namespace morvanta::testing
