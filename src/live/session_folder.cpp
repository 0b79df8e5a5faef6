/*
 * Reads and changes session folders by listing them afresh, with no cached state, so a run may add
 * or drop files between calls. Files are picked by name pattern, and their sizes, count and
 * playlists yield the progress mark, the segment list and the produced duration. File errors end
 * in neutral values such as 0, false or a shorter list. Segment order is the text order of the
 * paths, and OldestMs relies on receiving the list in the order SegmentFiles gives it.
 */
#include "live/session_folder.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include "host/log.h"
#include "live/session_buffers.h"
#include "media/codec_ladder.h"
#include "media/hls_output.h"

namespace morvanta::live {
namespace fs = std::filesystem;

namespace {

// The names of the regular files directly in `folder`, in directory order; a listing error ends
// the list with what was gathered.
std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // The listing error and the type error are kept apart: an entry whose type cannot be read is
  // skipped, and the walk goes on.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (it->is_regular_file(kind_error)) files.push_back(it->path());
  }
  return files;
}

bool IsSegment(const std::string& name) {
  // Stricter than the bare "seg" prefix that the progress mark and SegmentFiles use: a file with
  // another ending is not counted here.
  return SessionFolder::Matches(name, "seg", ".ts") || SessionFolder::Matches(name, "seg", ".m4s");
}

}  // namespace

bool SessionFolder::Matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test keeps prefix and suffix from sharing characters. "seg.ts" matches with nothing
  // in between, and an empty suffix accepts any ending.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

void SessionFolder::ClearOutput(const fs::path& folder) {
  // The names are gathered before the first deletion, so removing files cannot disturb the
  // directory walk.
  for (const auto& file : FilesIn(folder)) {
    const auto name = file.filename().string();
    if (Matches(name, "seg", "") || Matches(name, "", ".vtt")) Delete(file);
  }
  for (const auto& name : media::HlsOutput::InitFileNames()) Delete(folder / name);
  // A playlist left by an earlier attempt would make HasPlaylist answer true before the new run
  // has written its own.
  for (const char* name : {"stream.m3u8", "master.m3u8", "stream_0.m3u8", "stream_0_vtt.m3u8"}) Delete(folder / name);
}

bool SessionFolder::HasPlaylist(const fs::path& folder, int32_t subtitle_index) {
  std::error_code error;
  // The muxer writes its playlist only once the first segment is closed, after that segment's
  // file appears: a folder with segments but no playlist is not yet playable.
  if (subtitle_index < 0) return fs::exists(folder / "stream.m3u8", error);
  return fs::exists(folder / "stream_0.m3u8", error) && fs::exists(folder / "stream_0_vtt.m3u8", error);
}

int SessionFolder::SegmentCount(const fs::path& folder) {
  const auto files = FilesIn(folder);
  return static_cast<int>(std::count_if(files.begin(), files.end(),
                                        [](const fs::path& file) { return IsSegment(file.filename().string()); }));
}

std::string SessionFolder::FirstSegmentPath(const fs::path& folder) {
  std::string first;
  for (const auto& file : FilesIn(folder)) {
    if (!IsSegment(file.filename().string())) continue;
    // Directory order is unspecified, so the smallest path is searched for instead of taking the
    // first hit.
    if (first.empty() || file.string() < first) first = file.string();
  }
  return first;
}

void SessionFolder::WriteMasterPlaylist(const fs::path& folder) {
  const auto files = FilesIn(folder);
  // The segment type is judged by the files present, so fMP4 segments must already exist when this
  // is called; an empty folder counts as not fMP4.
  const bool fmp4 = std::any_of(files.begin(), files.end(),
                                [](const fs::path& file) { return Matches(file.filename().string(), "seg", ".m4s"); });
  const std::string body = media::CodecLadder::MasterPlaylistBody(fmp4);
  std::ofstream out(folder / "master.m3u8", std::ios::binary | std::ios::trunc);
  if (out) out.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Closed explicitly because buffered bytes may fail only when flushed, and the destructor would
  // hide that error from the check below.
  if (out) out.close();
  if (!out) {
    const std::error_code error(errno, std::generic_category());
    host::LogLine("[remux] could not write the master playlist: " + error.message());
  }
}

void SessionFolder::Delete(const fs::path& file) {
  std::error_code error;
  fs::remove(file, error);
}

bool SessionFolder::Remove(const fs::path& folder) {
  // A process still writing into the folder can make a try fail, hence the repeats. Ten tries have
  // nine pauses between them, so the caller may be blocked for about 900 ms plus the deletions
  // themselves.
  for (int attempt = 1;; ++attempt) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error || error == std::errc::no_such_file_or_directory) {
      if (!fs::exists(folder, error)) return true;
    }
    if (attempt >= kRemoveTries) break;
    std::this_thread::sleep_for(kRemovePause);
  }
  host::LogLine("[remux] could not remove " + folder.string() + ", leaving it to the reaper");
  return false;
}

int64_t SessionFolder::ProgressMark(const fs::path& folder) {
  int64_t mark = 0;
  for (const auto& file : FilesIn(folder)) {
    if (!Matches(file.filename().string(), "seg", "")) continue;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // The extra 1 lets a new, still empty file move the mark: sizes of 1000 and 0 give 1002. A
    // file whose size cannot be read counts as 1.
    mark += 1 + (error ? 0 : static_cast<int64_t>(size));
  }
  return mark;
}

std::vector<BufferedSegment> SessionFolder::SegmentFiles(const fs::path& folder) {
  std::vector<BufferedSegment> segments;
  for (const auto& file : FilesIn(folder)) {
    if (!Matches(file.filename().string(), "seg", "")) continue;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (!error) segments.push_back(BufferedSegment{file.string(), static_cast<int64_t>(size)});
  }
  // Paths compare as text, so "seg10.ts" would come before "seg9.ts"; the order is that of writing
  // only when the numbers have equal width.
  std::sort(segments.begin(), segments.end(),
            [](const BufferedSegment& a, const BufferedSegment& b) { return a.path < b.path; });
  return segments;
}

int64_t SessionFolder::ProducedMs(const fs::path& folder, int64_t segment_count) {
  for (const char* name : {"stream.m3u8", "stream_0.m3u8"}) {
    std::ifstream in(folder / name, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    const int64_t duration = LiveBuffer::PlaylistDurationMs(text);
    // A playlist that is present but lists no positive duration does not end the search; the next
    // name is tried, then the segment count, where 4 segments give 12000 ms.
    if (duration > 0) return duration;
  }
  return LiveBuffer::SegmentDurationMs(segment_count);
}

int64_t SessionFolder::OldestMs(const std::vector<BufferedSegment>& segments) {
  if (segments.empty()) return 0;
  std::error_code error;
  const auto written = fs::last_write_time(segments.front().path, error);
  if (error) return 0;
  // The file clock's epoch need not be the Unix one, so the time is converted before it is counted
  // in milliseconds.
  const auto system = std::chrono::file_clock::to_sys(written);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

}  // namespace morvanta::live
