/*
 * Stands between libav's muxer and the disk for text files. Attach puts Open and Close in place of
 * the context's I/O callbacks; Open gives playlists and WebVTT files a memory buffer and leaves
 * other files to libav's own callbacks. Close hands a buffered file to Finish, which rewrites the
 * text by its kind and writes it out. The last variant playlist is kept, because a rendition
 * playlist takes its discontinuities from it: one closed before any variant gets no tags.
 */
#include "media/rendition_alignment.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "host/log.h"
#include "media/ffmpeg_runtime.h"

namespace morvanta::media {
namespace {

using IoOpen = decltype(AVFormatContext::io_open);
using IoClose = decltype(AVFormatContext::io_close);

// libav's own callbacks, the same for every context it allocates.
std::atomic<IoOpen> g_default_open{nullptr};
// Stay null until the first Attach, and keep that first value afterwards.
std::atomic<IoClose> g_default_close{nullptr};

constexpr std::string_view kDiscontinuity = "#EXT-X-DISCONTINUITY";
constexpr std::string_view kMediaSequence = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kSegment = "#EXTINF";

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// A missing or unreadable tag counts as 0, the number HLS gives the first segment of a playlist
// without one.
int64_t MediaSequence(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    line = Trimmed(line);
    if (!line.starts_with(kMediaSequence)) continue;
    try {
      return std::stoll(std::string(line.substr(kMediaSequence.size())));
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// The media sequence numbers of the segments that follow a discontinuity tag.
std::set<int64_t> Discontinuities(std::string_view playlist) {
  const auto lines = Lines(playlist);
  std::set<int64_t> marked;
  int64_t sequence = MediaSequence(lines);
  // A tag stays pending over other lines until the next #EXTINF. With a media sequence of 5 and
  // the tag before the second segment, the result is {6}.
  bool pending = false;
  for (std::string_view line : lines) {
    line = Trimmed(line);
    if (line == kDiscontinuity) pending = true;
    if (!line.starts_with(kSegment)) continue;
    if (pending) marked.insert(sequence);
    pending = false;
    ++sequence;
  }
  return marked;
}

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string TimestampLine(int64_t mpegts_at_zero) {
  return "X-TIMESTAMP-MAP=MPEGTS:" + std::to_string(mpegts_at_zero) + ",LOCAL:00:00:00.000";
}

}  // namespace

RenditionAlignment::~RenditionAlignment() {
  // Finish erases the entry, so the loop ends; the copy keeps path and kind valid past that
  // erasure.
  while (!open_.empty()) {
    const auto first = open_.begin();
    Pending file = first->second;
    Finish(first->first, file);
  }
}

int64_t RenditionAlignment::MpegTsAtZero(bool fmp4, int64_t max_delay_us) {
  // For 700000 µs: 700000 * 90000 / 1000000 = 63000 ticks, doubled to 126000.
  return fmp4 ? 0 : 2 * (max_delay_us * 90000 / 1000000);
}

void RenditionAlignment::Attach(AVFormatContext* out) {
  IoOpen expected_open = nullptr;
  // Only the first Attach stores the callback. A context attached again already carries Open, and
  // storing that as the fallback would make Open call itself.
  g_default_open.compare_exchange_strong(expected_open, out->io_open, std::memory_order_acq_rel);
  IoClose expected_close = nullptr;
  g_default_close.compare_exchange_strong(expected_close, out->io_close, std::memory_order_acq_rel);
  // The callbacks are static and find their object through this pointer.
  out->opaque = this;
  out->io_open = &Open;
  out->io_close = &Close;
}

std::string RenditionAlignment::TimestampMapped(std::string_view cues, int64_t mpegts_at_zero) {
  if (!cues.starts_with("WEBVTT")) return std::string(cues);
  const auto end = cues.find('\n');
  // A header without a line end gets one first, so that the map still lands on the second line.
  if (end == std::string_view::npos) return std::string(cues) + "\n" + TimestampLine(mpegts_at_zero) + "\n";
  return std::string(cues.substr(0, end + 1)) + TimestampLine(mpegts_at_zero) + "\n" +
         std::string(cues.substr(end + 1));
}

std::string RenditionAlignment::DiscontinuitiesMirrored(std::string_view rendition, std::string_view variant) {
  const std::set<int64_t> marked = Discontinuities(variant);
  const auto lines = Lines(rendition);
  // Segments are matched by number, not position, since the two playlists may start at different
  // sequences.
  int64_t sequence = MediaSequence(lines);
  bool tagged = false;
  std::string text;
  text.reserve(rendition.size() + marked.size() * (kDiscontinuity.size() + 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = Trimmed(lines[i]);
    if (line.starts_with(kSegment)) {
      if (!tagged && marked.contains(sequence)) (text += kDiscontinuity) += '\n';
      ++sequence;
    }
    // A tag already present counts through further "#" lines up to its #EXTINF; that line or a URI
    // clears it, so no segment gets a second tag.
    tagged = line == kDiscontinuity || (tagged && !line.starts_with(kSegment) && line.starts_with("#"));
    text += lines[i];
    // Lines drops the final newline, so it is put back only where the input had one.
    if (i + 1 < lines.size() || rendition.ends_with('\n')) text += '\n';
  }
  return text;
}

int RenditionAlignment::Open(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                             AVDictionary** options) {
  const IoOpen fallback = g_default_open.load(std::memory_order_acquire);
  auto* self = static_cast<RenditionAlignment*>(context->opaque);
  const LibAv* av = FFmpegRuntime::LoadedApi();
  const std::string_view name = url != nullptr ? std::string_view(url) : std::string_view();
  std::optional<FileKind> kind;
  if ((flags & AVIO_FLAG_WRITE) != 0 && name.find("://") == std::string_view::npos) {
    std::string_view playlist = name;
    // A playlist may be opened under a temporary name, so "x_vtt.m3u8.tmp" is judged as
    // "x_vtt.m3u8". The "_vtt.m3u8" test must come before ".m3u8", which matches both.
    if (EndsWith(playlist, ".tmp")) playlist.remove_suffix(4);
    if (EndsWith(name, ".vtt"))
      kind = FileKind::Cues;
    else if (EndsWith(playlist, "_vtt.m3u8"))
      kind = FileKind::RenditionPlaylist;
    else if (EndsWith(playlist, ".m3u8"))
      kind = FileKind::VariantPlaylist;
  }
  if (self == nullptr || av == nullptr || !kind) {
    if (fallback == nullptr) return AVERROR(EINVAL);
    return fallback(context, pb, url, flags, options);
  }
  const int result = av->avio_open_dyn_buf(pb);
  if (result < 0) return result;
  // The buffer's address is the key by which Close recognises the file.
  self->open_.emplace(*pb, Pending{.path = std::string(name), .kind = *kind});
  return 0;
}

void RenditionAlignment::Close(AVFormatContext* context, AVIOContext* pb) {
  auto* self = static_cast<RenditionAlignment*>(context->opaque);
  if (self != nullptr) {
    const auto found = self->open_.find(pb);
    if (found != self->open_.end()) {
      // A copy, because Finish erases the entry that `found` points to.
      const Pending file = found->second;
      self->Finish(pb, file);
      return;
    }
  }
  if (const IoClose fallback = g_default_close.load(std::memory_order_acquire)) fallback(context, pb);
}

void RenditionAlignment::Finish(AVIOContext* pb, const Pending& file) {
  // The address may be reused for a later buffer once this one is closed, and emplace would not
  // replace a stale entry.
  open_.erase(pb);
  const LibAv& av = FFmpegRuntime::Api();
  uint8_t* data = nullptr;
  // Frees `pb` and passes ownership of the bytes to this function, hence the av_free below.
  const int size = av.avio_close_dyn_buf(pb, &data);
  std::string text(reinterpret_cast<const char*>(data), size > 0 ? static_cast<std::size_t>(size) : 0);
  av.av_free(data);
  switch (file.kind) {
    case FileKind::VariantPlaylist:
      variant_ = text;
      break;
    case FileKind::RenditionPlaylist:
      text = DiscontinuitiesMirrored(text, variant_);
      break;
    case FileKind::Cues:
      text = TimestampMapped(text, mpegts_at_zero_);
      break;
  }
  std::ofstream stream(file.path, std::ios::binary | std::ios::trunc);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes, so the check below also catches write errors that show only then. A failure
  // is just logged, as Close has no result to return to libav.
  stream.close();
  if (!stream) host::LogLine("[remux] could not write " + file.path);
}

}  // namespace morvanta::media
