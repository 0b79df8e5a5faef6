/*
 * Checks how a RemuxPlan is turned into the options and paths handed to libav's HLS muxer, and
 * into text and a hash. Nothing is converted here: the expected results are option lists, compared
 * in order, and file names. The tests start from one shared plan and change the fields they are
 * about. Just one test touches the disk, because whether a playlist is new depends on the files in
 * the session folder.
 */
#include "media/hls_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unordered_set>

#include "support/temp_folder.h"

namespace morvanta::media {
namespace {

// Describes a stored MPEG-TS source over HTTP without subtitles; fields not set here keep their
// defaults. The URL carries a user name and password so that the text test can see them hidden.
// The session folder is used as text and need not exist.
RemuxPlan Plan() {
  RemuxPlan plan;
  plan.url = "http://provider.example/live/user/secret/7.ts";
  plan.session_directory = "/tmp/hls/abc";
  plan.segment_type = "mpegts";
  plan.user_agent = "VadeDazizi/1.0";
  return plan;
}

// The scheme has to be followed by "://", so "http:/a/b.ts" with one slash and a bare "https:" are
// both refused.
TEST(HlsOutput, OverHttpTakesOnlyHttpSchemesInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"http://a/b.ts", true},  {"HTTPS://a/b.ts", true}, {"HtTp://a", true},   {"ftp://a/b.ts", false},
      {"http:/a/b.ts", false},  {"/var/media/a.mkv", false}, {"", false}, {"https:", false}};
  for (const auto& [url, expected] : cases) EXPECT_EQ(HlsOutput::OverHttp(url), expected) << url;
}

TEST(HlsOutput, SourceOptionsInOrder) {
  RemuxPlan plan = Plan();
  const OptionList http = {{"reconnect", "1"},
                           {"reconnect_streamed", "1"},
                           {"reconnect_on_network_error", "1"},
                           {"reconnect_on_http_error", "4xx,5xx"},
                           {"reconnect_delay_max", "5"},
                           {"user_agent", "VadeDazizi/1.0"},
                           {"tls_verify", "1"},
                           {"fflags", "+genpts+discardcorrupt"}};
  EXPECT_EQ(HlsOutput::SourceOptions(plan), http);

  plan.user_agent.clear();
  OptionList without_agent = http;
  // Index 5 is the user_agent entry, counted from 0. An empty agent must drop the whole option and
  // not pass an empty value, and the other options keep their order.
  without_agent.erase(without_agent.begin() + 5);
  EXPECT_EQ(HlsOutput::SourceOptions(plan), without_agent);

  // A local path gets neither the reconnect options nor tls_verify; the input flags remain.
  plan.url = "/var/media/film.mkv";
  EXPECT_EQ(HlsOutput::SourceOptions(plan), (OptionList{{"fflags", "+genpts+discardcorrupt"}}));
}

TEST(HlsOutput, MuxerOptionsFollowThePlan) {
  struct Case {
    const char* name;
    bool live;
    int rewind;
    std::string segment_type;
    int subtitle;
    bool video, sound;
    OptionList expected;
  };
  const OptionList event = {{"hls_time", "3"},         {"hls_init_time", "1"},       {"hls_list_size", "0"},
                            {"hls_flags", "append_list"}, {"hls_playlist_type", "event"}, {"hls_allow_cache", "1"}};
  // The list is taken by value, so the shared event list stays unchanged between rows.
  auto with = [](OptionList list, std::initializer_list<std::pair<std::string, std::string>> more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
  };
  // A sliding window needs both a live source and a rewind count above 0. A stored source with 6
  // and a live one with 0 both keep the full event playlist, while live with 6 lists 6 segments
  // and deletes older ones. The segment type is compared with regard to case. With subtitles,
  // names gain %v for the variant, and the stream map names just the streams that are present.
  const Case cases[] = {
      {"stored ts", false, 6, "mpegts", -1, true, true, with(event, {{"hls_segment_filename", "/tmp/hls/abc/seg%05d.ts"}})},
      {"live without window", true, 0, "mpegts", -1, true, true,
       with(event, {{"hls_segment_filename", "/tmp/hls/abc/seg%05d.ts"}})},
      {"live window", true, 6, "mpegts", -1, true, true,
       {{"hls_time", "3"}, {"hls_init_time", "1"}, {"hls_list_size", "6"}, {"hls_flags", "append_list+delete_segments"},
        {"hls_allow_cache", "0"}, {"hls_segment_filename", "/tmp/hls/abc/seg%05d.ts"}}},
      {"fmp4", false, 0, "fmp4", -1, true, true,
       with(event, {{"hls_segment_type", "fmp4"}, {"hls_fmp4_init_filename", "init.mp4"},
                    {"hls_segment_filename", "/tmp/hls/abc/seg%05d.m4s"}})},
      {"upper-case FMP4 is MPEG-TS", false, 0, "FMP4", -1, true, true,
       with(event, {{"hls_segment_filename", "/tmp/hls/abc/seg%05d.ts"}})},
      {"subtitles ts", false, 0, "mpegts", 0, true, true,
       with(event, {{"var_stream_map", "v:0,a:0,s:0,sgroup:subs"}, {"hls_segment_filename", "/tmp/hls/abc/seg_%v_%05d.ts"}})},
      {"subtitles fmp4 sound only", false, 0, "fmp4", 1, false, true,
       with(event, {{"var_stream_map", "a:0,s:0,sgroup:subs"}, {"hls_segment_type", "fmp4"},
                    {"hls_fmp4_init_filename", "init_%v.mp4"}, {"hls_segment_filename", "/tmp/hls/abc/seg_%v_%05d.m4s"}})},
      {"subtitles picture only", false, 0, "mpegts", 0, true, false,
       with(event, {{"var_stream_map", "v:0,s:0,sgroup:subs"}, {"hls_segment_filename", "/tmp/hls/abc/seg_%v_%05d.ts"}})},
  };
  for (const auto& c : cases) {
    // A new plan for each row, so no field carries over from the row before.
    RemuxPlan plan = Plan();
    plan.live = c.live;
    plan.rewind_segment_count = c.rewind;
    plan.segment_type = c.segment_type;
    plan.subtitle_index = c.subtitle;
    EXPECT_EQ(HlsOutput::MuxerOptions(plan, c.video, c.sound, false), c.expected) << c.name;
  }

  // A new playlist is written without "append_list", with which libav would cut every segment at
  // 3 s: the first is 1 s, and a live window still deletes its older segments.
  RemuxPlan stored = Plan();
  // Without "append_list" an event playlist has no flags left, so hls_flags is missing altogether
  // and not passed empty.
  EXPECT_EQ(HlsOutput::MuxerOptions(stored, true, true, true),
            (OptionList{{"hls_time", "3"}, {"hls_init_time", "1"}, {"hls_list_size", "0"},
                        {"hls_playlist_type", "event"}, {"hls_allow_cache", "1"},
                        {"hls_segment_filename", "/tmp/hls/abc/seg%05d.ts"}}));
  RemuxPlan window = Plan();
  window.live = true;
  window.rewind_segment_count = 6;
  EXPECT_EQ(HlsOutput::MuxerOptions(window, true, true, true),
            (OptionList{{"hls_time", "3"}, {"hls_init_time", "1"}, {"hls_list_size", "6"},
                        {"hls_flags", "delete_segments"}, {"hls_allow_cache", "0"},
                        {"hls_segment_filename", "/tmp/hls/abc/seg%05d.ts"}}));
}

TEST(HlsOutput, ANewPlaylistIsStartedWhereNoneIsAndThereIsAPicture) {
  testing::TempFolder folder;
  RemuxPlan plan = Plan();
  plan.session_directory = folder.Path().string();
  RemuxPlan subtitled = plan;
  subtitled.subtitle_index = 0;
  EXPECT_TRUE(HlsOutput::StartsNewPlaylist(plan, true));
  EXPECT_FALSE(HlsOutput::StartsNewPlaylist(plan, false)) << "sound alone is cut by time: appended";
  { std::ofstream(folder.Path() / "stream_0.m3u8") << "#EXTM3U\n"; }
  EXPECT_TRUE(HlsOutput::StartsNewPlaylist(plan, true));
  // Plans with subtitles name their playlist stream_%v.m3u8, and libav puts the variant number 0
  // in place of %v.
  EXPECT_FALSE(HlsOutput::StartsNewPlaylist(subtitled, true));
  { std::ofstream(folder.Path() / "stream.m3u8") << "#EXTM3U\n"; }
  EXPECT_FALSE(HlsOutput::StartsNewPlaylist(plan, true)) << "a run that continues a playlist appends to it";
}

TEST(HlsOutput, PlaylistNamesAndPathsForTheMuxer) {
  RemuxPlan plan = Plan();
  EXPECT_EQ(HlsOutput::PlaylistPath(plan), "/tmp/hls/abc/stream.m3u8");
  plan.subtitle_index = 0;
  EXPECT_EQ(HlsOutput::PlaylistPath(plan), "/tmp/hls/abc/stream_%v.m3u8");
  // The second argument chooses the Windows rule, under which backslashes become forward slashes.
  // Otherwise the path stays as it is, since a backslash is an ordinary file name character on
  // Linux.
  EXPECT_EQ(HlsOutput::ForMuxer("C:\\Temp\\hls\\x", true), "C:/Temp/hls/x");
  EXPECT_EQ(HlsOutput::ForMuxer("C:\\Temp\\hls\\x", false), "C:\\Temp\\hls\\x");
  EXPECT_EQ(HlsOutput::ForMuxer("/tmp/a\\b"), "/tmp/a\\b");
  // Both names that MuxerOptions can give the fmp4 init file, without and with subtitles.
  EXPECT_EQ(HlsOutput::InitFileNames(), (std::vector<std::string>{"init.mp4", "init_%v.mp4"}));
}

TEST(RemuxPlan, TextEqualityAndHash) {
  RemuxPlan plan = Plan();
  plan.live = true;
  plan.rewind_segment_count = 4;
  // The user name and password in the URL are replaced by "…", so the text can be printed without
  // them. The last entries are derived from the plan's fields: live with a rewind count of 4 makes
  // SlidingWindow True.
  EXPECT_EQ(plan.ToString(),
            "RemuxPlan { Url = http://provider.example/…/7.ts, SessionDirectory = /tmp/hls/abc, SegmentType = mpegts, "
            "OffsetMs = 0, AudioIndex = -1, Live = True, RewindSegmentCount = 4, UserAgent = VadeDazizi/1.0, "
            "SubtitleIndex = -1, Fmp4 = False, Subtitles = False, SlidingWindow = True, OverHttp = True }");
  RemuxPlan other = plan;
  EXPECT_EQ(other, plan);
  other.offset_ms = 1;
  EXPECT_NE(other, plan);
  // Equal plans must have equal hashes, so the second copy of plan is dropped. The one that
  // differs by 1 ms of offset is kept, which leaves two.
  std::unordered_set<RemuxPlan, RemuxPlanHash> plans = {plan, plan, other};
  EXPECT_EQ(plans.size(), 2u);
}

}  // namespace
}  // namespace morvanta::media
