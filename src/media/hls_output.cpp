/*
 * Turns a RemuxPlan into the option lists, file name templates and playlist address that a run
 * passes to libav. The plan's Subtitles, Fmp4 and SlidingWindow answers drive the choices, so a
 * name changed in one method must be changed wherever the same file is named. StartsNewPlaylist
 * looks for a playlist on disk, so it has to be asked before the muxer writes one; its answer is
 * meant for the new_playlist argument of MuxerOptions. The plan's text form and its hash are built
 * here too.
 */
#include "media/hls_output.h"

#include <filesystem>
#include <functional>

#include "host/http_message.h"
#include "host/safe_url.h"

namespace morvanta::media {
namespace {

std::string OutputFlag(bool value) { return value ? "True" : "False"; }

std::string Joined(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

}  // namespace

bool RemuxPlan::OverHttp() const { return HlsOutput::OverHttp(url); }

std::string RemuxPlan::ToString() const {
  return "RemuxPlan { Url = " + host::SafeUrl::ScrubText(url) + ", SessionDirectory = " + session_directory + ", SegmentType = " +
         segment_type + ", OffsetMs = " + std::to_string(offset_ms) + ", AudioIndex = " + std::to_string(audio_index) +
         ", Live = " + OutputFlag(live) + ", RewindSegmentCount = " + std::to_string(rewind_segment_count) +
         ", UserAgent = " + user_agent + ", SubtitleIndex = " + std::to_string(subtitle_index) + ", Fmp4 = " +
         OutputFlag(Fmp4()) + ", Subtitles = " + OutputFlag(Subtitles()) + ", SlidingWindow = " + OutputFlag(SlidingWindow()) +
         ", OverHttp = " + OutputFlag(OverHttp()) + " }";
}

std::size_t RemuxPlanHash::operator()(const RemuxPlan& plan) const {
  std::size_t seed = 0;
  // The running seed is shifted into each step, so the order of the fields counts and equal texts
  // in two fields do not cancel out. A field hashed here must also take part in the plan's
  // equality, or equal plans could get different hashes.
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(plan.url));
  mix(std::hash<std::string>{}(plan.session_directory));
  mix(std::hash<std::string>{}(plan.segment_type));
  mix(std::hash<int64_t>{}(plan.offset_ms));
  mix(std::hash<int32_t>{}(plan.audio_index));
  mix(std::hash<bool>{}(plan.live));
  mix(std::hash<int32_t>{}(plan.rewind_segment_count));
  mix(std::hash<std::string>{}(plan.user_agent));
  mix(std::hash<int32_t>{}(plan.subtitle_index));
  return seed;
}

bool HlsOutput::OverHttp(std::string_view url) {
  // Taking substr from position 0 clips to the length of a shorter address, so an empty or very
  // short one compares unequal instead of throwing.
  return host::EqualsIgnoreCase(url.substr(0, 7), "http://") || host::EqualsIgnoreCase(url.substr(0, 8), "https://");
}

OptionList HlsOutput::SourceOptions(const RemuxPlan& plan) {
  return ProviderSourceOptions(plan.OverHttp(), plan.user_agent, {.on_errors = true, .delay_max_seconds = 5});
}

OptionList HlsOutput::MuxerOptions(const RemuxPlan& plan, bool carries_video, bool carries_sound, bool new_playlist) {
  OptionList options = {{"hls_time", "3"}, {"hls_init_time", "1"}};
  if (plan.SlidingWindow()) {
    // The window is counted in segments: a count of 200 at 3 s each keeps about 600 s to rewind
    // into.
    options.emplace_back("hls_list_size", std::to_string(plan.rewind_segment_count));
    options.emplace_back("hls_flags", new_playlist ? "delete_segments" : "append_list+delete_segments");
    options.emplace_back("hls_allow_cache", "0");
  } else {
    options.emplace_back("hls_list_size", "0");
    if (!new_playlist) options.emplace_back("hls_flags", "append_list");
    // An event playlist promises players that entries are only ever added, so this branch must not
    // set delete_segments or a list limit.
    options.emplace_back("hls_playlist_type", "event");
    options.emplace_back("hls_allow_cache", "1");
  }
  // The map refers to output streams by kind and position, so the two flags must match the streams
  // the run really adds to the output.
  if (plan.Subtitles()) options.emplace_back("var_stream_map", StreamMap(carries_video, carries_sound));
  if (plan.Fmp4()) {
    options.emplace_back("hls_segment_type", "fmp4");
    options.emplace_back("hls_fmp4_init_filename", plan.Subtitles() ? "init_%v.mp4" : "init.mp4");
  }
  options.emplace_back("hls_segment_filename", SegmentTemplate(plan));
  return options;
}

bool HlsOutput::StartsNewPlaylist(const RemuxPlan& plan, bool carries_video) {
  if (!carries_video) return false;
  std::error_code error;
  // This is the name on disk, with the variant number already filled in, whereas PlaylistPath
  // gives the muxer the "%v" template.
  const auto variant = Joined(plan.session_directory, plan.Subtitles() ? "stream_0.m3u8" : "stream.m3u8");
  // A missing file leaves `error` clear and means a new playlist. A check that itself fails sets
  // it and answers false, so the run appends rather than replace a playlist it could not see.
  return !std::filesystem::exists(variant, error) && !error;
}

std::string HlsOutput::StreamMap(bool video, bool sound) {
  std::string map;
  if (video) map += "v:0,";
  if (sound) map += "a:0,";
  // Video and sound give "v:0,a:0,s:0,sgroup:subs". There are no spaces because the muxer takes a
  // space as the start of another variant.
  return map + "s:0,sgroup:subs";
}

std::string HlsOutput::SegmentTemplate(const RemuxPlan& plan) {
  std::string name = plan.Subtitles() ? "seg_%v_%05d" : "seg%05d";
  name += plan.Fmp4() ? ".m4s" : ".ts";
  return ForMuxer(Joined(plan.session_directory, name));
}

std::string HlsOutput::PlaylistPath(const RemuxPlan& plan) {
  return ForMuxer(Joined(plan.session_directory, plan.Subtitles() ? "stream_%v.m3u8" : "stream.m3u8"));
}

std::string HlsOutput::ForMuxer(std::string path, std::optional<bool> windows_style) {
  // Where "/" separates folders, a backslash is a legal character in a file name, so replacing it
  // there would point to another file.
  const bool convert = windows_style.value_or(std::filesystem::path::preferred_separator == '\\');
  if (convert)
    for (char& c : path)
      if (c == '\\') c = '/';
  return path;
}

const std::vector<std::string>& HlsOutput::InitFileNames() {
  // These must stay equal to the hls_fmp4_init_filename values in MuxerOptions.
  static const std::vector<std::string> names = {"init.mp4", "init_%v.mp4"};
  return names;
}

}  // namespace morvanta::media
