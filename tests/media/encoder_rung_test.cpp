// Reading a rung's picture arguments.
#include "media/encoder_rung.h"

#include <gtest/gtest.h>

namespace morvanta::media {
namespace {

TEST(EncoderRung, FromReadsTheRungsArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EncoderRung expected;
  };
  const Case cases[] = {
      {"copy into fmp4", {"-c:v", "copy", "-tag:v", "hvc1"}, {.name = "copy", .options = {{"tag:v", "hvc1"}}}},
      {"x264", {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M"},
       {.name = "libx264", .options = {{"preset", "veryfast"}}, .bitrate = 3000000}},
      {"vaapi",
       {"-c:v", "h264_vaapi", "-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload"},
       {.name = "h264_vaapi", .hardware_kind = "vaapi", .hardware_device = "/dev/dri/renderD128",
        .chain = "format=nv12,hwupload"}},
      {"smaller", {"-vf", "scale=-2:1080", "-c:v", "libx264", "-b:v", "6M"},
       {.name = "libx264", .bitrate = 6000000, .chain = "scale=-2:1080"}},
      {"trailing switch ignored", {"-c:v", "libx264", "-b:v"}, {.name = "libx264"}},
      {"later wins, others repeat",
       {"-c:v", "a", "-x", "1", "stray", "-c:v", "b", "-x", "2", "-b:v", "oops"},
       {.name = "b", .options = {{"x", "1"}, {"x", "2"}}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(EncoderRung::From(c.args), c.expected) << c.name;

  const EncoderRung copy = EncoderRung::From({"-c:v", "copy", "-tag:v", "hvc1"});
  EXPECT_FALSE(copy.Encodes());
  EXPECT_TRUE(copy.Named());
  EXPECT_FALSE(copy.Hardware());
  EXPECT_EQ(copy.chain, "null");
  EXPECT_EQ(copy.ToString(),
            "EncoderRung { Name = copy, Options = [tag:v=hvc1], Bitrate = 0, HardwareKind = , HardwareDevice = , "
            "Chain = null, Hardware = False, Named = True, Encodes = False }");
  EXPECT_FALSE(EncoderRung{}.Named());
  EXPECT_TRUE(EncoderRung::From({"-c:v", "h264_vaapi", "-vaapi_device", "x"}).Hardware());
}

}  // namespace
}  // namespace morvanta::media
