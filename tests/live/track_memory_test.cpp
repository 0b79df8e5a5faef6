/*
 * Tests the in-memory store that maps stream addresses to the tracks found in them. Remember and
 * Recall both reduce an address to a key without its extension, so a film learned as .mkv is found
 * again as .mp4. The store holds 200 addresses and drops them in order of first arrival.
 */
#include "live/track_memory.h"

#include <gtest/gtest.h>

namespace morvanta::live {
namespace {

using Streams = std::vector<media::MediaStreamInfo>;

Streams Audio(std::string_view language) { return {{"audio", "aac", "LC", std::string(language), "", 0, 2, 0}}; }

TEST(TrackMemoryTest, KeyOf) {
  struct Case {
    std::string_view address, key;
  };
  // Only a dot in the last path segment starts an extension, so the one in "h.example" stays.
  // Surrounding spaces are trimmed, and a blank address gives an empty key.
  constexpr Case kCases[] = {
      {"http://h/movie/u/p/123.mkv", "http://h/movie/u/p/123"},
      {" http://h/movie/u/p/123.mp4 ", "http://h/movie/u/p/123"},
      {"http://h.example/movie/u/p/123", "http://h.example/movie/u/p/123"},
      {"file.ts", "file"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(TrackMemory::KeyOf(c.address), c.key) << c.address;
}

TEST(TrackMemoryTest, RememberAndRecall) {
  TrackMemory memory;
  memory.Remember("http://h/movie/u/p/1.mkv", Audio("eng"));
  memory.Remember("http://h/movie/u/p/2.mkv", {});  // nothing found: nothing kept
  memory.Remember("  ", Audio("eng"));
  const auto tracks = memory.Recall("http://h/movie/u/p/1.mp4");
  ASSERT_TRUE(tracks.has_value());
  EXPECT_EQ((*tracks)["audio_tracks"][0]["language"], "eng");
  EXPECT_EQ((*tracks)["audio_tracks"][0]["codec"], "AAC");
  EXPECT_EQ((*tracks)["subtitle_tracks"].size(), 0u);
  EXPECT_EQ(memory.Recall("http://h/movie/u/p/2.mkv"), std::nullopt);
  EXPECT_EQ(memory.Recall(""), std::nullopt);
  // Remembering the same address again replaces its tracks instead of adding to them.
  memory.Remember("http://h/movie/u/p/1.mkv", Audio("fre"));
  EXPECT_EQ((*memory.Recall("http://h/movie/u/p/1.mkv"))["audio_tracks"][0]["language"], "fre");
}

TEST(TrackMemoryTest, The201stAddressEvictsTheFirstEvenWhenUpdated) {
  TrackMemory memory;
  for (int i = 0; i < 200; ++i) memory.Remember("http://h/" + std::to_string(i) + ".ts", Audio("eng"));
  memory.Remember("http://h/0.ts", Audio("deu"));  // keeps its place in the queue
  EXPECT_TRUE(memory.Recall("http://h/0.ts").has_value());
  // This is the 201st key. Address 0 goes although it was just updated, because an update does not
  // renew its place; 1 to 200 remain, exactly the capacity.
  memory.Remember("http://h/200.ts", Audio("eng"));
  EXPECT_EQ(memory.Recall("http://h/0.ts"), std::nullopt);
  for (int i = 1; i <= 200; ++i) EXPECT_TRUE(memory.Recall("http://h/" + std::to_string(i) + ".ts").has_value()) << i;
}

}  // namespace
}  // namespace morvanta::live
