#pragma once
// The shape of a session folder: the options a run hands libav for the source and for its "hls"
// muxer, and the file names the muxer writes. The copy run and the transcode run both use exactly
// these, so a session folder looks the same whichever run filled it.
//
//   subtitles  fmp4  segments          playlist          init segment
//   no         no    seg%05d.ts        stream.m3u8       -
//   no         yes   seg%05d.m4s       stream.m3u8       init.mp4
//   yes        no    seg_%v_%05d.ts    stream_%v.m3u8    -
//   yes        yes   seg_%v_%05d.m4s   stream_%v.m3u8    init_%v.mp4
//
// libav fills "%v" with the variant (always 0) and "%05d" with the segment number. With subtitles
// the muxer also writes the WebVTT rendition "stream_0_vtt.m3u8" and its "stream_0<n>.vtt"
// segments, which the master playlist (CodecLadder::MasterPlaylistBody) names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/option_dictionary.h"
#include "media/remux_plan.h"

namespace morvanta::media {

class HlsOutput {
 public:
  // The address begins with "http://" or "https://", letters in any case.
  static bool OverHttp(std::string_view url);
  // Reconnect options, the User-Agent and the certificate check for an HTTP source; then
  // "fflags" = "+genpts+discardcorrupt" for every source.
  static OptionList SourceOptions(const RemuxPlan& plan);
  // Segment length 3 s, the first 1 s; a sliding window that deletes older segments for a live
  // plan with a rewind window, else an event playlist that keeps every segment; the stream map with
  // subtitles; the fMP4 options; the segment template. A run that continues an existing playlist
  // appends to it ("append_list", with which libav cuts every segment at 3 s); a new playlist is
  // written without it, so that libav honours the first segment's length.
  static OptionList MuxerOptions(const RemuxPlan& plan, bool carries_video, bool carries_sound, bool new_playlist);
  // True when a run of `plan` starts a new playlist: its output carries a picture and the session
  // folder holds no playlist of the plan yet. An output without a picture is cut by time alone,
  // which a new playlist would cut at 1 s throughout, so it is always appended.
  static bool StartsNewPlaylist(const RemuxPlan& plan, bool carries_video);
  // "v:0" (with video), "a:0" (with sound), "s:0", "sgroup:subs", joined by ",".
  static std::string StreamMap(bool video, bool sound);
  static std::string SegmentTemplate(const RemuxPlan& plan);
  // The muxer's output address: the session folder joined with "stream_%v.m3u8" or "stream.m3u8".
  static std::string PlaylistPath(const RemuxPlan& plan);
  // Backslashes become "/" when `windows_style` (absent: on a system that separates with "\").
  static std::string ForMuxer(std::string path, std::optional<bool> windows_style = std::nullopt);
  // "init.mp4", "init_%v.mp4".
  static const std::vector<std::string>& InitFileNames();
};

}  // namespace morvanta::media
