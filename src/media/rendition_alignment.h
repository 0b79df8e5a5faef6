#pragma once
// Lines an HLS output's WebVTT rendition up with its variant. libav's "hls" muxer writes the
// rendition playlist without the variant's discontinuity tags ("append_list" opens every variant
// playlist with one), and the WebVTT segments without a timestamp map although the MPEG-TS muxer
// moves every picture and sound time stamp on by twice the muxing delay. A player then neither
// matches the subtitle segments to the picture's timeline nor places the cues where they belong.
//
// An output attached to a RenditionAlignment writes its text files through it: the variant
// playlist unchanged, the rendition playlist with the variant's discontinuity tags before the
// same segments, and every WebVTT segment with "X-TIMESTAMP-MAP=MPEGTS:<n>,LOCAL:00:00:00.000"
// below its "WEBVTT" line, n being where the output's time 0 lies on the segments' 90 kHz clock.
// Media segments are written by libav as before. Used only on its run's thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "media/libav.h"

namespace morvanta::media {

class RenditionAlignment {
 public:
  explicit RenditionAlignment(int64_t mpegts_at_zero) : mpegts_at_zero_(mpegts_at_zero) {}
  RenditionAlignment(const RenditionAlignment&) = delete;
  RenditionAlignment& operator=(const RenditionAlignment&) = delete;
  // Writes out, as they stand, the files libav left open.
  ~RenditionAlignment();

  // Where output time 0 lies on the 90 kHz clock of the segments: MPEG-TS segments start twice
  // the muxer's maximum delay (µs) late; fMP4 segments keep the output's times.
  static int64_t MpegTsAtZero(bool fmp4, int64_t max_delay_us);

  // Routes the playlist and WebVTT files that `out` opens through this object, which must
  // outlive `out`.
  void Attach(AVFormatContext* out);

  // The WebVTT segment `cues` with the timestamp map as its second line; text that does not
  // start with "WEBVTT" is returned unchanged.
  static std::string TimestampMapped(std::string_view cues, int64_t mpegts_at_zero);
  // The rendition playlist with an "#EXT-X-DISCONTINUITY" before each segment whose namesake
  // (same media sequence number) in `variant` has one, unless it has one already.
  static std::string DiscontinuitiesMirrored(std::string_view rendition, std::string_view variant);

 private:
  enum class FileKind { VariantPlaylist, RenditionPlaylist, Cues };
  struct Pending {
    std::string path;
    FileKind kind;
  };

  static int Open(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
  static void Close(AVFormatContext* context, AVIOContext* pb);
  // Takes the text of a buffered file, rewrites it by its kind and writes it to its path.
  void Finish(AVIOContext* pb, const Pending& file);

  const int64_t mpegts_at_zero_;
  std::map<AVIOContext*, Pending> open_;
  std::string variant_;  // the variant playlist as last written
};

}  // namespace morvanta::media
