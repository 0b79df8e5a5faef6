/*
 * Turns what is known about a source and a player into an ordered list of ways to open it. Plan is
 * the centre: it asks the codec and sound rules which stream copies are worth trying, then appends
 * encoder rungs that Installed lets through. The rungs are plain argument lists built from the
 * constants below, and the rest works on fixed name sets, so no changing state is shared between
 * calls. The other functions give the same rules, log lines and message keys to the code around an
 * opening.
 */
#include "media/codec_ladder.h"

#include <algorithm>

#include "host/ascii_text.h"
#include "host/http_message.h"
#include "host/safe_url.h"
#include "media/ffmpeg_runtime.h"

namespace morvanta::media {
namespace {

std::string LadderFlag(bool value) { return value ? "True" : "False"; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using Rung = CodecLadder::Rung;

const Rung kNvenc{"nvenc", {"-c:v", "h264_nvenc", "-preset", "p2", "-cq", "20"}};
const Rung kQsv{"qsv", {"-c:v", "h264_qsv", "-global_quality", "23"}};
const Rung kAmf{"amf", {"-c:v", "h264_amf", "-quality", "speed"}};
const Rung kVideoToolbox{"videotoolbox", {"-c:v", "h264_videotoolbox", "-b:v", "6M"}};
// VAAPI encodes from frames in GPU memory, so the filter converts to nv12 and uploads them first.
const Rung kVaapi{"vaapi", {"-c:v", "h264_vaapi", "-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload"}};

// Puts a scale filter in front of the encoder arguments. The -2 lets libav derive an even width
// that keeps the aspect ratio: 3840x2160 becomes 1920x1080.
std::vector<std::string> Reduced(std::vector<std::string> args) {
  args.insert(args.begin(), {"-vf", "scale=-2:" + std::to_string(CodecLadder::kSmallerHeight)});
  return args;
}

// The first rung of `choices` that the catalogue accepts at `height`, if any.
std::optional<Rung> FirstInstalled(const std::vector<Rung>& choices, const IEncoderCatalogue* catalogue, int height) {
  for (const Rung& rung : choices)
    if (CodecLadder::Installed(catalogue, rung.args, height)) return rung;
  return std::nullopt;
}

}  // namespace

std::string RemuxAttempt::ToString() const {
  std::string args;
  for (const auto& arg : video_args) args += (args.empty() ? "" : " ") + arg;
  // The address goes through ScrubText because this text is meant for logs.
  return "RemuxAttempt { Mode = " + mode + ", VideoArgs = [" + args + "], SegmentType = " + segment_type +
         ", Url = " + host::SafeUrl::ScrubText(url) + " }";
}

NameSet::NameSet(std::initializer_list<std::string_view> names, bool ignore_case) : ignore_case_(ignore_case) {
  for (auto name : names) names_.emplace_back(name);
}

bool NameSet::Contains(std::string_view name) const {
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& member) {
    return ignore_case_ ? host::EqualsIgnoreCase(member, name) : member == name;
  });
}

const NameSet& CodecLadder::H264Names() {
  // Built on first use, which C++ makes thread-safe, and shared by reference from then on; the
  // other sets work the same way.
  static const NameSet names{"h264", "avc1"};
  return names;
}
const NameSet& CodecLadder::HevcNames() {
  static const NameSet names{"hevc", "h265", "hvc1", "hev1"};
  return names;
}
const NameSet& CodecLadder::Vp9Names() {
  static const NameSet names{"vp9", "vp09"};
  return names;
}
const NameSet& CodecLadder::Av1Names() {
  static const NameSet names{"av1", "av01"};
  return names;
}
const NameSet& CodecLadder::CopySafeSounds() {
  static const NameSet names{"aac", "mp3"};
  return names;
}
const NameSet& CodecLadder::CopySafeAacProfiles() {
  static const NameSet names{"lc", "he-aac", "he-aacv2"};
  return names;
}
const NameSet& CodecLadder::AdtsRefusedProfiles() {
  static const NameSet names{"he-aac", "he-aacv2"};
  return names;
}
const NameSet& CodecLadder::TextSubtitles() {
  static const NameSet names({"dvb_teletext", "teletext", "subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"},
                             true);
  return names;
}
const NameSet& CodecLadder::StoredExtensions() {
  // The order matters here: ExtensionOrder walks the items as listed, so mkv is tried before m3u8.
  static const NameSet names{"mkv", "mp4", "ts", "m3u8"};
  return names;
}
const NameSet& CodecLadder::LiveExtensions() {
  static const NameSet names{"ts", "m3u8"};
  return names;
}

std::string CodecLadder::MasterPlaylistBody(bool fmp4) {
  std::string body = "#EXTM3U\n#EXT-X-VERSION:";
  body += fmp4 ? '6' : '3';
  body.append(
      "\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Altyazi\",DEFAULT=YES,AUTOSELECT=YES,"
      "URI=\"stream_0_vtt.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=4000000,SUBTITLES=\"subs\"\nstream_0.m3u8\n");
  return body;
}

bool CodecLadder::SoundOnly(const ProbeResult& probe) {
  // A probe that found neither picture nor sound is not sound-only, so Plan goes on to the
  // ordinary rungs for it.
  return probe.video_codec.empty() && !probe.audio_codecs.empty();
}

bool CodecLadder::IsTextSubtitle(const std::optional<std::string>& codec) {
  return codec && TextSubtitles().Contains(host::TrimAsciiWhiteSpace(*codec));
}

bool CodecLadder::SegmentCarriesPlayableVideo(std::string_view video_codec, std::string_view segment_type,
                                              const ClientCodecs& client) {
  // An unknown picture codec passes, so that a missing name alone does not rule a segment out.
  // HEVC passes only in fMP4, and only for a player that declares it.
  if (video_codec.empty() || H264Names().Contains(video_codec)) return true;
  if (segment_type == "fmp4" && HevcNames().Contains(video_codec)) return client.hevc;
  return false;
}

int CodecLadder::CurrentPlatform() { return FFmpegRuntime::CurrentPlatform(); }

// The order is the order of trying. Any value other than Windows or macOS gets the Linux list.
std::vector<Rung> CodecLadder::HardwareEncoders(int platform) {
  if (platform == FFmpegRuntime::kWindows) return {kNvenc, kQsv, kAmf};
  if (platform == FFmpegRuntime::kMacOs) return {kVideoToolbox};
  return {kNvenc, kQsv, kVaapi};
}

std::vector<Rung> CodecLadder::SoftwareEncoders() {
  return {{"openh264", {"-c:v", "libopenh264", "-b:v", "3M"}},
          {"x264", {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M"}}};
}

std::vector<Rung> CodecLadder::SmallerEncoders() {
  std::vector<Rung> rungs = SoftwareEncoders();
  for (Rung& rung : rungs) {
    // The suffix keeps the mode distinct from the full-size rung, which can stand in the same
    // plan.
    rung.mode += "/smaller";
    rung.args = Reduced(std::move(rung.args));
  }
  return rungs;
}

std::vector<Rung> CodecLadder::SmallerHardware(int platform) {
  std::vector<Rung> rungs = HardwareEncoders(platform);
  for (Rung& rung : rungs) {
    rung.mode += "/smaller";
    rung.args = Reduced(std::move(rung.args));
  }
  return rungs;
}

// The limit is inclusive: 1440 lines qualify, 1439 do not, and an unprobed source never does.
bool CodecLadder::WorthBringingDown(const std::optional<ProbeResult>& probe) { return probe && probe->height >= 1440; }

bool CodecLadder::Installed(const IEncoderCatalogue* catalogue, const std::vector<std::string>& args, int height) {
  if (catalogue == nullptr) return true;
  // Stopping one short of the end keeps args[i + 1] in range, so a trailing "-c:v" without a value
  // counts as naming no encoder.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c:v") return catalogue->Has(args[i + 1], height);
  return true;
}

std::string CodecLadder::AttemptLine(int index, int count, std::string_view mode, std::chrono::milliseconds wait,
                                     std::string_view url) {
  // "0.#": at most one decimal, rounded half away from zero, none when it is 0.
  const int64_t ms = wait.count();
  // Works in whole tenths of a second to avoid floating point: 1250 ms gives (1250 + 50) / 100 =
  // 13, printed as "1.3", while 30000 ms gives 300, printed as "30". Negative values are rounded
  // on their magnitude, so -50 ms becomes "-0.1".
  const int64_t tenths = ms >= 0 ? (ms + 50) / 100 : -((-ms + 50) / 100);
  std::string seconds = (tenths < 0 ? "-" : "") + std::to_string(std::abs(tenths) / 10);
  if (std::abs(tenths) % 10 != 0) seconds += "." + std::to_string(std::abs(tenths) % 10);
  // The index counts from 0 and is printed from 1. Only the last path segment of the address is
  // logged.
  return "[remux] attempt " + std::to_string(index + 1) + "/" + std::to_string(count) + " mode=" + std::string(mode) +
         " wait=" + seconds + "s item=" + LastSegment(url);
}

std::string CodecLadder::ProbeLine(const std::optional<ProbeResult>& probe, const ClientCodecs& client,
                                   bool copy_audio) {
  if (!probe) return "[remux] probe failed, falling back to blind attempts";
  std::string audio;
  for (const auto& entry : probe->audio_codecs) audio += (audio.empty() ? "" : ",") + entry;
  // copy_video reports only whether the codec is H.264, so it can be True although the user asked
  // for transcoding. For H.264, client_can_decode is False, since CanDecode covers only the codecs
  // beyond it.
  return "[remux] probe: video=" + Or(probe->video_codec) + " audio=" + Or(audio) +
         " copy_video=" + LadderFlag(H264Names().Contains(probe->video_codec)) + " copy_audio=" + LadderFlag(copy_audio) +
         " client_can_decode=" + LadderFlag(client.CanDecode(probe->video_codec));
}

std::string CodecLadder::LastSegment(std::string_view url) {
  // The query is cut before the slash search, so a "/" inside it cannot be taken for the last path
  // separator.
  url = url.substr(0, url.find('?'));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::vector<std::string> CodecLadder::ExtensionOrder(const std::optional<std::string>& own, bool live) {
  std::vector<std::string> order;
  if (own && !own->empty()) order.push_back(*own);
  // The source's own extension stays in front and is not repeated: for a live source, "m3u8" gives
  // m3u8, ts, and "mkv" gives mkv, ts, m3u8.
  for (const auto& extension : (live ? LiveExtensions() : StoredExtensions()).Items())
    if (std::find(order.begin(), order.end(), extension) == order.end()) order.push_back(extension);
  return order;
}

// Entries read "codec" or "codec/profile". A bare "aac" passes, "aac/lc" passes and "aac/main"
// does not; for mp3 the profile is ignored.
bool CodecLadder::IsCopySafeAudio(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return CopySafeSounds().Contains(entry);
  const std::string_view codec = entry.substr(0, slash);
  if (!CopySafeSounds().Contains(codec)) return false;
  return codec != "aac" || CopySafeAacProfiles().Contains(entry.substr(slash + 1));
}

// Needs a stated profile: "aac/he-aac" is refused, a bare "aac" is not. Letter case must match
// exactly.
bool CodecLadder::RefusedByAdts(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  return entry.substr(0, slash) == "aac" && AdtsRefusedProfiles().Contains(entry.substr(slash + 1));
}

bool CodecLadder::SegmentCanCarryAudio(std::string_view segment_type, const std::optional<ProbeResult>& probe) {
  // Only MPEG-TS segments are restricted, and without a probe there is nothing to refuse. One
  // refused sound is enough to make the answer false.
  if (segment_type != "mpegts" || !probe) return true;
  return std::none_of(probe->audio_codecs.begin(), probe->audio_codecs.end(),
                      [](const std::string& entry) { return RefusedByAdts(entry); });
}

bool CodecLadder::CanCopyAudio(const ProbeResult& probe, int audio_index) {
  // The test for an empty list is needed because all_of would answer true for it. A negative
  // audio_index means that no track was chosen.
  if (audio_index >= 0 || probe.audio_codecs.empty() || probe.audio_channels > 2) return false;
  return std::all_of(probe.audio_codecs.begin(), probe.audio_codecs.end(),
                     [](const std::string& entry) { return IsCopySafeAudio(entry); });
}

std::vector<std::string> CodecLadder::CopyIntoFmp4Args(const std::optional<std::string>& video_codec) {
  std::vector<std::string> args = {"-c:v", "copy"};
  // Tags HEVC as hvc1, the form Apple players expect in fMP4.
  if (HevcNames().Contains(video_codec.value_or(""))) args.insert(args.end(), {"-tag:v", "hvc1"});
  return args;
}

bool CodecLadder::SoundPrefersFmp4(const ProbeResult& probe) {
  return std::any_of(probe.audio_codecs.begin(), probe.audio_codecs.end(), [](const std::string& entry) {
    const auto slash = entry.find('/');
    if (slash == std::string::npos) return false;
    std::string codec;
    // Looser than RefusedByAdts: white space in the codec part is dropped and only its first three
    // letters count, in any case, so "AAC /he-aac" matches too. The profile is compared by prefix,
    // which covers he-aacv2 as well.
    for (char c : std::string_view(entry).substr(0, slash))
      if (!IsSpace(c)) codec += c;
    return host::EqualsIgnoreCase(std::string_view(codec).substr(0, 3), "aac") &&
           std::string_view(entry).substr(slash + 1).starts_with("he-aac");
  });
}

bool CodecLadder::ClientCanDecodeSource(const ProbeResult& probe, const ClientCodecs& client) {
  // H.264 is accepted at any bit depth; the depth matters only for HEVC.
  return H264Names().Contains(probe.video_codec) || client.CanDecodeAtDepth(probe.video_codec, probe.video_bit_depth);
}

// Builds the plan from cheapest to most costly: copies first, then hardware, then software
// encoders. The result can be empty when copying is ruled out and the catalogue refuses every
// encoder.
std::vector<RemuxAttempt> CodecLadder::Plan(const std::optional<ProbeResult>& probe,
                                            const std::vector<std::string>& urls, bool transcode,
                                            const ClientCodecs& client, int platform,
                                            const IEncoderCatalogue* catalogue) {
  const std::string first = urls.empty() ? std::string() : urls.front();
  std::vector<RemuxAttempt> plan;
  int height = 0;
  if (probe) {
    // Without a picture there is nothing to encode, so one attempt without video arguments is the
    // whole plan, even when transcoding was asked for.
    if (SoundOnly(*probe)) return {RemuxAttempt{"copy/ts", {}, "mpegts", first}};
    const bool copy_ts = !transcode && H264Names().Contains(probe->video_codec);
    const bool copy_fmp4 = !transcode && ClientCanDecodeSource(*probe, client);
    const RemuxAttempt ts{"copy/ts", {"-c:v", "copy"}, "mpegts", first};
    const RemuxAttempt fmp4{"copy/fmp4", CopyIntoFmp4Args(probe->video_codec), "fmp4", first};
    // Decides only the order of the copies. H.264 with "aac/lc" gives TS, then fMP4; with
    // "aac/he-aac" it gives fMP4, then TS. HEVC that the player can decode gets the fMP4 copy
    // alone.
    if (copy_fmp4 && SoundPrefersFmp4(*probe)) {
      plan.push_back(fmp4);
      if (copy_ts) plan.push_back(ts);
    } else {
      if (copy_ts) plan.push_back(ts);
      if (copy_fmp4) plan.push_back(fmp4);
    }
    height = probe->height;
  } else if (!transcode) {
    // With no probe the working address is unknown, so each candidate gets its own TS copy; every
    // other attempt uses the first address.
    for (const auto& url : urls) plan.push_back(RemuxAttempt{"copy/ts", {"-c:v", "copy"}, "mpegts", url});
    if (client.AnythingBeyondH264()) plan.push_back(RemuxAttempt{"copy/fmp4", {"-c:v", "copy"}, "fmp4", first});
  }
  auto offer = [&](const Rung& rung, int at) {
    // The height passed here only serves the catalogue's check. Any scaling is already part of the
    // rung's arguments.
    if (Installed(catalogue, rung.args, at)) plan.push_back(RemuxAttempt{rung.mode, rung.args, "mpegts", first});
  };
  // For an unprobed source the height is still 0 here, and the catalogue is asked with that value.
  for (const Rung& rung : HardwareEncoders(platform)) offer(rung, height);
  // The software rung is the first of its stand-ins the catalogue accepts.
  if (WorthBringingDown(probe)) {
    // A 2160-line source gets full-size hardware rungs first, then the same encoders at 1080
    // lines, then one software rung at 1080. Full-size software encoding is left out for such
    // sources.
    for (const Rung& rung : SmallerHardware(platform)) offer(rung, kSmallerHeight);
    if (const auto rung = FirstInstalled(SmallerEncoders(), catalogue, kSmallerHeight)) offer(*rung, kSmallerHeight);
  } else if (const auto rung = FirstInstalled(SoftwareEncoders(), catalogue, height)) {
    offer(*rung, height);
  }
  return plan;
}

std::string CodecLadder::FailureMessage(const std::optional<ProbeResult>& probe, const ClientCodecs& client,
                                        int converting_attempts, std::string_view last_key) {
  const std::string codec = probe ? probe->video_codec : "";
  // The codec is blamed only if converting was attempted as well; with no converting attempts, or
  // an unknown codec, the last reported key is used instead.
  if (!codec.empty() && !H264Names().Contains(codec) && !client.CanDecode(codec) && converting_attempts > 0)
    return HevcNames().Contains(codec) ? "playback.hevc_unplayable" : "playback.format_unplayable";
  if (!last_key.empty()) return std::string(last_key);
  return "playback.could_not_start";
}

}  // namespace morvanta::media
