/*
 * Checks how WebVTT subtitles are lined up with the transport stream segments of an HLS variant.
 * MpegTsAtZero gives the 90 kHz clock value for output time zero, TimestampMapped writes such a
 * value into a cue file's header, and DiscontinuitiesMirrored carries discontinuity tags from a
 * variant playlist into the subtitle playlist. The functions are called without an object, on
 * plain numbers and strings, so the cases share no state.
 */
#include "media/rendition_alignment.h"

#include <gtest/gtest.h>

namespace morvanta::media {
namespace {

TEST(RenditionAlignment, WhereOutputTimeZeroLiesOnTheSegmentClock) {
  // 700000 µs counted twice is 1.4 s, and 1.4 × 90000 ticks gives 126000. With true the same
  // 700000 yields 0.
  EXPECT_EQ(RenditionAlignment::MpegTsAtZero(false, 700000), 126000);
  EXPECT_EQ(RenditionAlignment::MpegTsAtZero(true, 700000), 0);
  EXPECT_EQ(RenditionAlignment::MpegTsAtZero(false, 0), 0);
}

TEST(RenditionAlignment, TheTimestampMapGoesBelowTheWebVttLine) {
  struct Case {
    const char* name;
    const char* cues;
    const char* expected;
  } cases[] = {
      {"cues", "WEBVTT\n\n00:02.000 --> 00:04.000\nFirst words\n",
       "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n00:02.000 --> 00:04.000\nFirst words\n"},
      {"no cues", "WEBVTT\n", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n"},
      {"no line end", "WEBVTT", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n"},
      {"not WebVTT", "1\n00:00:01,000 --> 00:00:02,000\n", "1\n00:00:01,000 --> 00:00:02,000\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RenditionAlignment::TimestampMapped(c.cues, 126000), c.expected) << c.name;
}

TEST(RenditionAlignment, TheRenditionTakesTheVariantsDiscontinuities) {
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n";
  const std::string rendition =
      head + "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:3.000000,\nstream_04.vtt\n#EXTINF:3.000000,\nstream_05.vtt\n";
  // Segments pair up by media sequence number, not by position. In the second case the variant's
  // tag stands before segment 6 while the rendition holds 4 and 5, so nothing is added; pairing by
  // position would have tagged 5. In the third the rendition already has the tag before 5 and must
  // not gain another.
  struct Case {
    const char* name;
    std::string variant;
    std::string rendition;
    std::string expected;
  } cases[] = {
      {"the opening tag", head + "#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-DISCONTINUITY\n#EXTINF:3.000000,\nseg_0_00004.ts\n",
       rendition,
       head + "#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-DISCONTINUITY\n#EXTINF:3.000000,\nstream_04.vtt\n#EXTINF:3.000000,\n"
              "stream_05.vtt\n"},
      {"matched by sequence number",
       head + "#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:3.000000,\nseg_0_00005.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:3.000000,\n"
              "seg_0_00006.ts\n",
       rendition,
       head + "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:3.000000,\nstream_04.vtt\n#EXTINF:3.000000,\nstream_05.vtt\n"},
      {"one tag, not two",
       head + "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:3.000000,\nseg_0_00004.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:3.000000,\n"
              "seg_0_00005.ts\n#EXT-X-ENDLIST\n",
       head + "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:3.000000,\nstream_04.vtt\n#EXT-X-DISCONTINUITY\n#EXTINF:3.000000,\n"
              "stream_05.vtt\n#EXT-X-ENDLIST\n",
       head + "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:3.000000,\nstream_04.vtt\n#EXT-X-DISCONTINUITY\n#EXTINF:3.000000,\n"
              "stream_05.vtt\n#EXT-X-ENDLIST\n"},
      {"no variant yet", "", rendition, rendition},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RenditionAlignment::DiscontinuitiesMirrored(c.rendition, c.variant), c.expected) << c.name;
}

}  // namespace
}  // namespace morvanta::media
