#pragma once
// The file operations on a playback-session folder that the opening, the control operations and
// the reaper share. None of them throws for file errors: deleting ignores missing files and
// errors, removing retries and finally only prints, listing ends with what it gathered.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "live/remux_records.h"

namespace morvanta::live {

class SessionFolder {
 public:
  static constexpr int kRemoveTries = 10;
  static constexpr std::chrono::milliseconds kRemovePause{100};

  // Deletes what an earlier attempt wrote: "seg*", the init segments, the four playlists, "*.vtt".
  static void ClearOutput(const std::filesystem::path& folder);
  // Without a subtitle (index below 0) true once "stream.m3u8" exists; else only when
  // "stream_0.m3u8" and "stream_0_vtt.m3u8" both exist.
  static bool HasPlaylist(const std::filesystem::path& folder, int32_t subtitle_index);
  // The files "seg*.ts" and "seg*.m4s".
  static int SegmentCount(const std::filesystem::path& folder);
  // The first of those in ordinal order of the full path; "" when there is none.
  static std::string FirstSegmentPath(const std::filesystem::path& folder);
  // Writes "master.m3u8" (fMP4 when some "seg*.m4s" exists); a write error is printed, not thrown.
  static void WriteMasterPlaylist(const std::filesystem::path& folder);
  // Deletes one file; missing files and errors are ignored.
  static void Delete(const std::filesystem::path& file);
  // Removes the folder with everything in it: up to 10 tries 100 ms apart; a missing folder counts
  // as removed. After the last failed try prints "[remux] could not remove <folder>, leaving it to
  // the reaper". True when the folder is gone.
  static bool Remove(const std::filesystem::path& folder);
  // The sum over "seg*" files of 1 + their size; changes whenever a segment is added, grows or goes.
  static int64_t ProgressMark(const std::filesystem::path& folder);
  // The "seg*" files with their sizes in ordinal order of the full path; files whose size cannot
  // be read are left out.
  static std::vector<BufferedSegment> SegmentFiles(const std::filesystem::path& folder);
  // The duration "stream.m3u8", else "stream_0.m3u8" lists; without one, segments × 3000.
  static int64_t ProducedMs(const std::filesystem::path& folder, int64_t segment_count);
  // The last write of the first segment as Unix ms; 0 without segments or when unreadable.
  static int64_t OldestMs(const std::vector<BufferedSegment>& segments);

  // "seg*" and friends: the session folder's own wildcard matching (a prefix and a suffix).
  static bool Matches(std::string_view name, std::string_view prefix, std::string_view suffix);
};

}  // namespace morvanta::live
