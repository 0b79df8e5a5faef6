/*
 * Checks the decisions taken around a conversion: which remux attempts are planned and in what
 * order, which sound can be copied, why something must be converted, and when a stored file can be
 * played as it is. Hand-built probe results and a fake encoder catalogue take the place of a real
 * source and machine, so no media is opened. Rules with many inputs are driven from tables of
 * cases, the others by single expectations. Plans, texts and bit values are compared exactly, so a
 * change of order or wording fails here.
 */
#include "media/codec_ladder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "media/conversion_reasons.h"
#include "media/direct_play.h"

namespace morvanta::media {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Vouches for the encoders it lists, each up to a height.
class FakeCatalogue : public IEncoderCatalogue {
 public:
  explicit FakeCatalogue(std::map<std::string, int, std::less<>> limits) : limits_(std::move(limits)) {}
  // The limit is inclusive: an encoder listed with 1080 is vouched for at 1080 lines but not at
  // 1081. An encoder that is not listed is refused at any height.
  bool Has(std::string_view encoder, int height) const override {
    const auto found = limits_.find(encoder);
    return found != limits_.end() && height <= found->second;
  }

 private:
  // The transparent comparator lets find() take the string_view directly, without building a
  // std::string for the lookup.
  std::map<std::string, int, std::less<>> limits_;
};

// The defaults describe an ordinary source, 8 bit, stereo and 1080 lines, so a case spells out
// just what differs. The numbers are positional: depth, channels, then height.
ProbeResult Probe(std::string video, std::vector<std::string> audio, int depth = 8, int channels = 2, int height = 1080) {
  return ProbeResult{std::move(video), std::move(audio), depth, channels, height};
}

// Reduces a plan to its mode names, in order. Arguments and addresses are left to the next test,
// which keeps the table readable.
std::vector<std::string> Modes(const std::vector<RemuxAttempt>& plan) {
  std::vector<std::string> modes;
  for (const auto& attempt : plan) modes.push_back(attempt.mode);
  return modes;
}

constexpr int kWindows = 0, kMac = 1, kLinux = 2;
// The address carries path segments and a query on purpose: the ToString expectation below checks
// that they do not reach the printed text.
const std::vector<std::string> kUrl = {"http://p/movie/u/p/12.mkv?token=1"};

TEST(CodecLadder, PlansAsTables) {
  const FakeCatalogue mac({{"h264_videotoolbox", 4320}, {"libopenh264", 4320}});
  // Here the hardware encoder stops at 1080 lines while the software one goes on to 4320, which
  // separates the full-size rung from its smaller twin.
  const FakeCatalogue mac_1080({{"h264_videotoolbox", 1080}, {"libopenh264", 4320}});
  const FakeCatalogue linux_box({{"h264_vaapi", 2160}, {"libx264", 4320}});
  const FakeCatalogue windows_box({{"h264_nvenc", 4320}, {"h264_amf", 4320}, {"libopenh264", 4320}, {"libx264", 4320}});
  const FakeCatalogue nothing({});
  ClientCodecs plain;
  ClientCodecs hevc{.hevc = true};
  ClientCodecs vp9{.vp9 = true};
  struct Case {
    const char* name;
    std::optional<ProbeResult> probe;
    std::vector<std::string> urls;
    bool transcode;
    ClientCodecs client;
    int platform;
    // A null pointer means that nothing is known about the installed encoders, and then no rung is
    // filtered out. That differs from the empty catalogue, which removes every encoder.
    const IEncoderCatalogue* catalogue;
    std::vector<std::string> modes;
  };
  const std::vector<std::string> three = {"http://p/a.ts", "http://p/b.ts", "http://p/c.ts"};
  // Asking for a transcode drops the picture copies. With mac_1080 and a 2160 line source, the
  // full-size videotoolbox rung falls out because 2160 > 1080, but videotoolbox/smaller stays
  // because its output has 1080 lines. From 1440 lines up, the software encoder appears just in
  // its smaller form, even where the catalogue vouches for it up to 4320. Without a probe there is
  // one copy/ts for each address, and copy/fmp4 follows because the vp9 client can decode more
  // than H.264.
  const Case cases[] = {
      {"h264 lc on mac", Probe("h264", {"aac/lc"}), kUrl, false, plain, kMac, &mac,
       {"copy/ts", "copy/fmp4", "videotoolbox", "openh264"}},
      {"he-aac swaps the copies", Probe("h264", {"aac/he-aac"}), kUrl, false, plain, kMac, &mac,
       {"copy/fmp4", "copy/ts", "videotoolbox", "openh264"}},
      {"hevc 8 bit for an hevc player", Probe("hevc", {"aac/lc"}), kUrl, false, hevc, kLinux, &linux_box,
       {"copy/fmp4", "vaapi", "x264"}},
      {"hevc 10 bit without hevc10", Probe("hevc", {"aac/lc"}, 10), kUrl, false, hevc, kLinux, &linux_box,
       {"vaapi", "x264"}},
      {"2160 lines on mac", Probe("h264", {"aac/lc"}, 8, 2, 2160), kUrl, false, plain, kMac, &mac,
       {"copy/ts", "copy/fmp4", "videotoolbox", "videotoolbox/smaller", "openh264/smaller"}},
      {"2160 lines, encoder vouched only to 1080", Probe("h264", {"aac/lc"}, 8, 2, 2160), kUrl, true, plain, kMac,
       &mac_1080, {"videotoolbox/smaller", "openh264/smaller"}},
      {"1440 lines on linux: x264/smaller", Probe("h264", {"aac/lc"}, 8, 2, 1440), kUrl, true, plain, kLinux, &linux_box,
       {"vaapi", "vaapi/smaller", "x264/smaller"}},
      {"windows prefers openh264 when it has both", Probe("vp9", {"opus"}), kUrl, false, plain, kWindows, &windows_box,
       {"nvenc", "amf", "openh264"}},
      {"no catalogue offers every rung", Probe("h264", {"aac/lc"}), kUrl, true, plain, kLinux, nullptr,
       {"nvenc", "qsv", "vaapi", "openh264"}},
      {"nothing installed", Probe("h264", {"aac/lc"}), kUrl, true, plain, kLinux, &nothing, {}},
      {"transcode without probe", std::nullopt, kUrl, true, plain, kLinux, &linux_box, {"vaapi", "x264"}},
      {"sound only", Probe("", {"mp3"}), kUrl, true, plain, kMac, &mac, {"copy/ts"}},
      {"blind with three addresses and vp9", std::nullopt, three, false, vp9, kLinux, &nothing,
       {"copy/ts", "copy/ts", "copy/ts", "copy/fmp4"}},
  };
  // The order of the modes matters as much as their presence, since the vectors are compared
  // element by element. The case name in the message tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(Modes(CodecLadder::Plan(c.probe, c.urls, c.transcode, c.client, c.platform, c.catalogue)), c.modes) << c.name;
}

TEST(CodecLadder, AttemptsCarryTheirArgumentsAndAddresses) {
  // With x264 as the sole encoder, no hardware rung survives, and the 2160 line source leaves just
  // the smaller software rung after the copy.
  const FakeCatalogue linux_box({{"libx264", 4320}});
  auto plan = CodecLadder::Plan(Probe("hevc", {"aac/lc"}, 8, 2, 2160), kUrl, false, ClientCodecs{.hevc = true}, kLinux,
                                &linux_box);
  // ASSERT stops the test on a wrong size, because the next lines index into the plan.
  ASSERT_EQ(plan.size(), 2u);
  // A picture known to be hevc is tagged hvc1 in fMP4, the sample entry name Apple players expect.
  // The blind fmp4 copy further down has no tag, since its codec is unknown.
  EXPECT_EQ(plan[0], (RemuxAttempt{"copy/fmp4", {"-c:v", "copy", "-tag:v", "hvc1"}, "fmp4", kUrl[0]}));
  // In the scale filter, -2 derives the width from the aspect ratio and rounds it to an even
  // number, as 4:2:0 video needs. 3840x2160 becomes 1920x1080.
  EXPECT_EQ(plan[1], (RemuxAttempt{"x264/smaller",
                                   {"-vf", "scale=-2:1080", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M"},
                                   "mpegts", kUrl[0]}));
  const std::vector<std::string> three = {"http://p/a.ts", "http://p/b.ts", "http://p/c.ts"};
  // The blind plan is laid out as three copy/ts attempts, one per address, at indexes 0 to 2, then
  // copy/fmp4 at 3 and the first encoder at 4. After the copy/ts round, the attempts go back to
  // the first address.
  auto blind = CodecLadder::Plan(std::nullopt, three, false, ClientCodecs{.av1 = true}, kMac, nullptr);
  EXPECT_EQ(blind[1], (RemuxAttempt{"copy/ts", {"-c:v", "copy"}, "mpegts", three[1]}));
  EXPECT_EQ(blind[3], (RemuxAttempt{"copy/fmp4", {"-c:v", "copy"}, "fmp4", three[0]}));
  EXPECT_EQ(blind[4], (RemuxAttempt{"videotoolbox", {"-c:v", "h264_videotoolbox", "-b:v", "6M"}, "mpegts", three[0]}));
  // A source without a picture gets no video arguments at all, not even a copy.
  EXPECT_EQ(CodecLadder::Plan(Probe("", {"aac/lc"}), kUrl, false, {}, kMac, nullptr)[0],
            (RemuxAttempt{"copy/ts", {}, "mpegts", kUrl[0]}));
  // The printed form keeps the host and the last path segment. The segments between them and the
  // query are left out, so the token does not appear in it.
  EXPECT_EQ(plan[0].ToString(),
            "RemuxAttempt { Mode = copy/fmp4, VideoArgs = [-c:v copy -tag:v hvc1], SegmentType = fmp4, "
            "Url = http://p/…/12.mkv }");
}

TEST(CodecLadder, RungLists) {
  using Rung = CodecLadder::Rung;
  // The order is the order of trial, so it is part of the expectation. The vaapi rung needs its
  // filter because that encoder takes frames in GPU memory: format=nv12 converts them and hwupload
  // moves them there.
  EXPECT_EQ(CodecLadder::HardwareEncoders(kLinux),
            (std::vector<Rung>{{"nvenc", {"-c:v", "h264_nvenc", "-preset", "p2", "-cq", "20"}},
                               {"qsv", {"-c:v", "h264_qsv", "-global_quality", "23"}},
                               {"vaapi", {"-c:v", "h264_vaapi", "-vaapi_device", "/dev/dri/renderD128", "-vf",
                                          "format=nv12,hwupload"}}}));
  EXPECT_EQ(CodecLadder::HardwareEncoders(kWindows)[2], (Rung{"amf", {"-c:v", "h264_amf", "-quality", "speed"}}));
  // A smaller rung is the full-size rung with the scale filter put in front and "/smaller" added
  // to its mode.
  EXPECT_EQ(CodecLadder::SmallerHardware(kMac),
            (std::vector<Rung>{{"videotoolbox/smaller", {"-vf", "scale=-2:1080", "-c:v", "h264_videotoolbox", "-b:v", "6M"}}}));
  // The list order is also the preference: the plan takes one software encoder, so x264 is used
  // where openh264 is not available, as on linux_box above.
  EXPECT_EQ(CodecLadder::SoftwareEncoders(),
            (std::vector<Rung>{{"openh264", {"-c:v", "libopenh264", "-b:v", "3M"}},
                               {"x264", {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M"}}}));
  EXPECT_EQ(CodecLadder::SmallerEncoders()[0],
            (Rung{"openh264/smaller", {"-vf", "scale=-2:1080", "-c:v", "libopenh264", "-b:v", "3M"}}));
  // This expectation ties the suite to Linux; on another system it fails.
  EXPECT_EQ(CodecLadder::CurrentPlatform(), kLinux);
}

TEST(CodecLadder, SoundRules) {
  struct Case {
    const char* entry;
    // The two answers are independent. HE-AAC may be copied, yet ADTS, the AAC framing used in
    // MPEG-TS, refuses it, so it has to travel in fMP4.
    bool copy_safe, refused_by_adts;
  };
  // The part before the slash is the codec and is matched with case, so "AAC/lc" is not copied.
  // The profile matters for aac but not for mp3. "eac3/he-aac" and "/he-aac" show that the profile
  // alone does not trigger the ADTS refusal.
  const Case cases[] = {{"aac", true, false},          {"aac/lc", true, false},     {"aac/he-aac", true, true},
                        {"aac/he-aacv2", true, true},   {"aac/main", false, false},  {"mp3", true, false},
                        {"mp3/whatever", true, false},  {"ac3", false, false},       {"eac3/he-aac", false, false},
                        {"/he-aac", false, false},      {"AAC/lc", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(CodecLadder::IsCopySafeAudio(c.entry), c.copy_safe) << c.entry;
    EXPECT_EQ(CodecLadder::RefusedByAdts(c.entry), c.refused_by_adts) << c.entry;
  }
  // -1 means that no track was chosen.
  EXPECT_TRUE(CodecLadder::CanCopyAudio(Probe("h264", {"aac/lc", "mp3"}), -1));
  EXPECT_FALSE(CodecLadder::CanCopyAudio(Probe("h264", {"aac/lc"}), 0));  // a chosen track is never copied
  // With no sound listed there is nothing to copy.
  EXPECT_FALSE(CodecLadder::CanCopyAudio(Probe("h264", {}), -1));
  // Six channels rule out a copy even for a codec that could be copied in stereo.
  EXPECT_FALSE(CodecLadder::CanCopyAudio(Probe("h264", {"aac/lc"}, 8, 6), -1));
  EXPECT_FALSE(CodecLadder::SegmentCanCarryAudio("mpegts", Probe("h264", {"aac/he-aacv2"})));
  EXPECT_TRUE(CodecLadder::SegmentCanCarryAudio("fmp4", Probe("h264", {"aac/he-aacv2"})));
  // Without a probe the sound gets the benefit of the doubt, so a blind attempt is not ruled out
  // beforehand.
  EXPECT_TRUE(CodecLadder::SegmentCanCarryAudio("mpegts", std::nullopt));
  // This rule trims the codec and ignores its case, unlike IsCopySafeAudio above. The profile is
  // still compared with case, as the next line shows.
  EXPECT_TRUE(CodecLadder::SoundPrefersFmp4(Probe("h264", {" AAC /he-aacv2"})));
  EXPECT_FALSE(CodecLadder::SoundPrefersFmp4(Probe("h264", {"aac/HE-AAC"})));
  EXPECT_FALSE(CodecLadder::SoundPrefersFmp4(Probe("h264", {"aac"})));
}

TEST(CodecLadder, NamesSubtitlesAndPlayableSegments) {
  // Spaces and case are ignored in subtitle names. PGS is refused because it holds pictures rather
  // than text, and a missing name counts as not text.
  EXPECT_TRUE(CodecLadder::IsTextSubtitle(std::string(" SubRip ")));
  EXPECT_TRUE(CodecLadder::IsTextSubtitle(std::string("mov_text")));
  EXPECT_FALSE(CodecLadder::IsTextSubtitle(std::string("hdmv_pgs_subtitle")));
  EXPECT_FALSE(CodecLadder::IsTextSubtitle(std::nullopt));
  // An empty codec means there is no picture, so nothing in the segment can be unplayable.
  EXPECT_TRUE(CodecLadder::SegmentCarriesPlayableVideo("", "mpegts", {}));
  EXPECT_TRUE(CodecLadder::SegmentCarriesPlayableVideo("avc1", "mpegts", {}));
  // Decoding alone is not enough: the same player and codec are refused in mpegts and accepted in
  // fmp4. The codec name is matched with case.
  EXPECT_FALSE(CodecLadder::SegmentCarriesPlayableVideo("hevc", "mpegts", ClientCodecs{.hevc = true}));
  EXPECT_TRUE(CodecLadder::SegmentCarriesPlayableVideo("hevc", "fmp4", ClientCodecs{.hevc = true}));
  EXPECT_FALSE(CodecLadder::SegmentCarriesPlayableVideo("HEVC", "fmp4", ClientCodecs{.hevc = true}));
  ClientCodecs client{.hevc = true};
  // ClientCodecs describes what a player can do beyond H.264, so it answers no for h264 itself.
  // Code that asks it has to treat H.264 separately.
  EXPECT_FALSE(client.CanDecode("h264"));
  EXPECT_TRUE(client.CanDecodeAtDepth("hev1", 8));
  // Ten bits need the hevc10 flag in addition to hevc. The next line shows that hevc10 on its own
  // does not count as an extra codec.
  EXPECT_FALSE(client.CanDecodeAtDepth("hev1", 10));
  EXPECT_FALSE(ClientCodecs{.hevc10 = true}.AnythingBeyondH264());
  EXPECT_EQ(client.ToString(), "ClientCodecs { Hevc = True, Vp9 = False, Av1 = False, Hevc10 = False }");
  EXPECT_EQ(CodecLadder::GraceFor(true), 8s);
  EXPECT_EQ(CodecLadder::GraceFor(false), 20s);
  // The threshold is inclusive: 1440 lines are worth scaling down, 1439 are not, and an unknown
  // height is not either.
  EXPECT_TRUE(CodecLadder::WorthBringingDown(Probe("h264", {}, 8, 2, 1440)));
  EXPECT_FALSE(CodecLadder::WorthBringingDown(Probe("h264", {}, 8, 2, 1439)));
  EXPECT_FALSE(CodecLadder::WorthBringingDown(std::nullopt));
  EXPECT_TRUE(CodecLadder::Installed(nullptr, {"-c:v", "libx264"}, 100));
  // Arguments that name no encoder need nothing installed, so even an empty catalogue passes them.
  // The cast gives the temporary a reference whose address can be taken; it lives until the end of
  // the full expression.
  EXPECT_TRUE(CodecLadder::Installed(&static_cast<const IEncoderCatalogue&>(FakeCatalogue({})), {"-vf", "x"}, 100));
}

TEST(CodecLadder, ExtensionOrder) {
  using List = std::vector<std::string>;
  // The known extension goes first and the default order follows without repeating it: mp4 moves
  // ahead of mkv. An unlisted one such as avi is put in front of the whole list.
  EXPECT_EQ(CodecLadder::ExtensionOrder(std::string("mp4"), false), (List{"mp4", "mkv", "ts", "m3u8"}));
  EXPECT_EQ(CodecLadder::ExtensionOrder(std::string("avi"), false), (List{"avi", "mkv", "mp4", "ts", "m3u8"}));
  EXPECT_EQ(CodecLadder::ExtensionOrder(std::nullopt, true), (List{"ts", "m3u8"}));
  // An empty extension is treated like a missing one and does not become an empty first entry.
  EXPECT_EQ(CodecLadder::ExtensionOrder(std::string(""), true), (List{"ts", "m3u8"}));
  EXPECT_EQ(CodecLadder::ExtensionOrder(std::string("ts"), true), (List{"ts", "m3u8"}));
  EXPECT_EQ(CodecLadder::ExtensionOrder(std::string("m3u8"), true), (List{"m3u8", "ts"}));
  // Duplicates are found with case, so "TS" stays in front and "ts" is still tried after it.
  EXPECT_EQ(CodecLadder::ExtensionOrder(std::string("TS"), true), (List{"TS", "ts", "m3u8"}));
}

TEST(CodecLadder, DiagnosticLines) {
  // The attempt index is zero-based and printed one-based, so 0 of 3 reads 1/3.
  EXPECT_EQ(CodecLadder::AttemptLine(0, 3, "copy/ts", 30s, "http://p/movie/u/p/1234.mkv"),
            "[remux] attempt 1/3 mode=copy/ts wait=30s item=1234.mkv");
  EXPECT_EQ(CodecLadder::AttemptLine(2, 3, "x264", 12500ms, "/data/downloads/film.mp4"),
            "[remux] attempt 3/3 mode=x264 wait=12.5s item=film.mp4");
  // The wait is rounded to tenths of a second and a trailing zero is dropped: 1949 ms gives 1.9,
  // while 1950 ms gives 2.0 and prints as 2.
  EXPECT_EQ(CodecLadder::AttemptLine(1, 2, "vaapi", 1949ms, "name"), "[remux] attempt 2/2 mode=vaapi wait=1.9s item=name");
  EXPECT_EQ(CodecLadder::AttemptLine(1, 2, "vaapi", 1950ms, "a/"), "[remux] attempt 2/2 mode=vaapi wait=2s item=");
  // The query has to be cut off before the last slash is searched, or "?x=/y" would give "y".
  EXPECT_EQ(CodecLadder::LastSegment("http://p/movie/u/p/12.mkv?x=/y"), "12.mkv");
  EXPECT_EQ(CodecLadder::ProbeLine(std::nullopt, {}, false), "[remux] probe failed, falling back to blind attempts");
  // client_can_decode is False for plain h264 because it reports the extra codecs of ClientCodecs;
  // it does not mean that the picture is unplayable.
  EXPECT_EQ(CodecLadder::ProbeLine(Probe("h264", {"aac/lc", "mp3"}), {}, true),
            "[remux] probe: video=h264 audio=aac/lc,mp3 copy_video=True copy_audio=True client_can_decode=False");
  EXPECT_EQ(CodecLadder::ProbeLine(Probe("", {}), ClientCodecs{.hevc = true}, false),
            "[remux] probe: video=? audio=? copy_video=False copy_audio=False client_can_decode=False");
}

TEST(CodecLadder, MasterPlaylistByteForByte) {
  // The names stream_0.m3u8 and stream_0_vtt.m3u8 must match the playlists an encode with
  // subtitles writes, or the player would follow dead references.
  EXPECT_EQ(CodecLadder::MasterPlaylistBody(false),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Altyazi\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"stream_0_vtt.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=4000000,SUBTITLES=\"subs\"\nstream_0.m3u8\n");
  // The first 25 characters are the two header lines, 8 and 17 long with their line ends. The flag
  // raises the version from 3 to 6.
  EXPECT_EQ(CodecLadder::MasterPlaylistBody(true).substr(0, 25), "#EXTM3U\n#EXT-X-VERSION:6\n");
}

TEST(CodecLadder, FailureMessages) {
  const ClientCodecs plain;
  EXPECT_EQ(CodecLadder::FailureMessage(Probe("hevc", {}), plain, 1, "x"), "playback.hevc_unplayable");
  EXPECT_EQ(CodecLadder::FailureMessage(Probe("mpeg2video", {}), plain, 2, ""), "playback.format_unplayable");
  // A ready message key passed in is kept here, ahead of the verdict that the hevc picture is
  // unplayable.
  EXPECT_EQ(CodecLadder::FailureMessage(Probe("hevc", {}), plain, 0, "playback.source_gone"), "playback.source_gone");
  // Once the player can decode the codec, the codec is no longer the explanation and the general
  // message is used. H.264 and a missing probe end the same way.
  EXPECT_EQ(CodecLadder::FailureMessage(Probe("hevc", {}), ClientCodecs{.hevc = true}, 3, ""), "playback.could_not_start");
  EXPECT_EQ(CodecLadder::FailureMessage(Probe("h264", {}), plain, 3, ""), "playback.could_not_start");
  EXPECT_EQ(CodecLadder::FailureMessage(std::nullopt, plain, 3, ""), "playback.could_not_start");
}

TEST(ConversionReasons, OfAndSpell) {
  const ClientCodecs plain;
  struct Case {
    const char* name;
    std::optional<ProbeResult> probe;
    bool transcode;
    ClientCodecs client;
    int audio_index;
    // The reasons are bits added together: 48 is 32 for the missing probe plus 16 for the request.
    uint32_t expected;
  };
  // In the hevc case the player has hevc but not hevc10, so ten bits add both 8 and 2. For sound
  // only, the six channels and the chosen track add nothing: just the request, 16, is reported.
  const Case cases[] = {
      {"copyable h264", Probe("h264", {"aac/lc"}), false, plain, -1, 0},
      {"no probe", std::nullopt, false, plain, -1, 32},
      {"no probe, asked", std::nullopt, true, plain, -1, 48},
      {"sound only, asked", Probe("", {"mp3"}, 8, 6), true, plain, 0, 16},
      {"hevc 10 bit", Probe("hevc", {"aac/lc"}, 10), false, ClientCodecs{.hevc = true}, -1, 1 | 2 | 8},
      {"chosen sound, 5.1", Probe("h264", {"aac/lc"}, 8, 6), false, plain, 1, 4 | 64},
      {"ac3", Probe("h264", {"ac3"}), false, plain, -1, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<uint32_t>(ConversionReasons::Of(c.probe, c.transcode, c.client, c.audio_index)), c.expected)
        << c.name;
  EXPECT_EQ(ConversionReasons::Spell(ConversionReason::None), "nothing had to be converted");
  // 6 is 2 | 4, and the phrases are joined in rising bit order.
  EXPECT_EQ(ConversionReasons::Spell(static_cast<ConversionReason>(6)),
            "the player cannot decode this picture, this sound cannot be copied");
  EXPECT_EQ(ConversionReasons::Spell(static_cast<ConversionReason>(1 | 8 | 16 | 32 | 64)),
            "the carrier cannot hold this picture, the picture is deeper than eight bits, conversion was asked for, "
            "the source said nothing about itself, the sound carries more channels than arrive");
  // A bit without a name is printed as its number.
  EXPECT_EQ(ConversionReasons::Name(static_cast<ConversionReason>(128)), "128");
}

TEST(DirectPlay, StoredFiles) {
  const ClientCodecs plain;
  struct Case {
    const char* path;
    const char* video;
    const char* sound;
    ClientCodecs client;
    bool transcode;
    bool expected;
  };
  // Container, picture, sound and player must all agree. The extension is read from the file name
  // without regard to case, so "/d.mp4/film" has none. An empty codec means that track is absent,
  // which passes in mp4 and m4v. A profile after the slash is ignored, and a requested transcode
  // rules out direct play.
  const Case cases[] = {
      {"/d/Film.MP4", "h264", "aac/lc", plain, false, true},
      {"/d/film.mkv", "h264", "aac", plain, false, false},
      {"/d/film.mp4", "hevc/main", "aac", plain, false, false},
      {"/d/film.mp4", "hevc/main", "aac", ClientCodecs{.hevc = true}, false, true},
      {"/d/film.mp4", "hevc", "ac3", ClientCodecs{.hevc = true}, false, false},
      {"/d/film.webm", "vp9", "opus", plain, false, false},
      {"/d/film.webm", "vp9", "OPUS", ClientCodecs{.vp9 = true}, false, true},
      {"/d/film.mov", "av1", "flac", ClientCodecs{.av1 = true}, false, true},
      {"/d/song.m4a", "", "aac", plain, false, false},
      {"/d/song.mp4", "", "aac", plain, false, true},
      {"/d/silent.m4v", "h264", "", plain, false, true},
      {"/d/film.mp4", "mpeg4", "aac", plain, false, false},
      {"/d/film.mp4", "h264", "aac", plain, true, false},
      {"/d.mp4/film", "h264", "aac", plain, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DirectPlay::Possible(c.path, c.video, c.sound, c.client, c.transcode), c.expected) << c.path << " " << c.video;
  EXPECT_EQ(DirectPlay::WithoutProfile("aac/lc/x"), "aac");
}

}  // namespace
}  // namespace morvanta::media
