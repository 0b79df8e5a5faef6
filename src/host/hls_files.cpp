/*
 * Maps a request path to a file in the HLS folder and replies with it, or passes the request on.
 * The path is checked twice: first as text, segment by segment, then as the real file after links
 * are followed. Both the requested name and the real one must have a served type, and the content
 * type sent is that of the real one.
 */
#include "host/hls_files.h"

#include <sys/stat.h>
#include <vector>

#include "host/url.h"

namespace morvanta::host {
namespace fs = std::filesystem;

namespace {

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

HlsFiles::HlsFiles(fs::path hls_dir) {
  std::error_code error;
  // Resolve compares this with fully resolved paths, so links in the folder's own path must be
  // resolved here too. The weak form also works while the folder does not exist yet.
  root_ = fs::weakly_canonical(hls_dir, error);
  if (error) root_ = hls_dir.lexically_normal();
}

std::optional<std::string_view> HlsFiles::ContentTypeFor(std::string_view file_name) {
  struct Entry { std::string_view extension, type; };
  static constexpr Entry kTypes[] = {{".m3u8", "application/vnd.apple.mpegurl"},
                                     {".ts", "video/mp2t"},
                                     {".m4s", "video/iso.segment"},
                                     {".mp4", "video/mp4"},
                                     {".vtt", "text/vtt"}};
  // The name must be longer than the extension, so a bare ".ts" has no type; case is ignored, so
  // "A.TS" does.
  for (const auto& entry : kTypes)
    if (file_name.size() > entry.extension.size() && EndsWithIgnoreCase(file_name, entry.extension)) return entry.type;
  return std::nullopt;
}

std::optional<fs::path> HlsFiles::Resolve(std::string_view request_path) const {
  constexpr std::string_view kPrefix = "/hls/";
  if (!request_path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = request_path.substr(kPrefix.size());
  fs::path relative;
  std::string last;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Valid %XX escapes are decoded; a "%" that starts no escape (the muxer's "init_%v.mp4")
    // stays as it is.
    std::string segment = PercentDecode(raw);
    // Tested after decoding, so "%2e%2e" is refused just like "..", and "a//b.ts" fails on its
    // empty middle segment.
    if (segment.empty() || segment.front() == '.') return std::nullopt;  // "", ".", "..", hidden files
    for (char c : segment)
      if (c == '/' || c == '\\' || c == '\0') return std::nullopt;  // encoded separators
    relative /= segment;
    last = std::move(segment);
    if (slash == std::string_view::npos) break;
  }
  if (last.empty() || !ContentTypeFor(last) || EndsWithIgnoreCase(last, ".part")) return std::nullopt;

  const fs::path candidate = root_ / relative;
  std::error_code error;
  // Fails when the file does not exist, which makes the path unservable.
  const fs::path real = fs::canonical(candidate, error);
  if (error) return std::nullopt;
  // Links may not lead out of the folder.
  auto [root_end, real_it] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  // Compared by path component, not by character: with root "/data/hls", the file
  // "/data/hls2/a.ts" differs at the last root component and is refused.
  if (root_end != root_.end()) return std::nullopt;
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A link named "a.ts" may point to a file of another kind, so the target's name has to pass as
  // well.
  if (!ContentTypeFor(real.filename().string()) || EndsWithIgnoreCase(real.filename().string(), ".part"))
    return std::nullopt;
  return real;
}

Reply HlsFiles::Handle(const Request& request, const Next& next) const {
  const bool get = EqualsIgnoreCase(request.method, "GET");
  const bool head = EqualsIgnoreCase(request.method, "HEAD");
  if (!(get || head) || !request.path.starts_with("/hls")) return next(request);
  auto file = Resolve(request.path);
  // A path that cannot be served is not answered with an error here; later stages decide what it
  // gets.
  if (!file) return next(request);
  Reply reply;
  reply.status = 200;
  // Resolve gives a path only when this same name has a type, so the optional holds a value.
  reply.content_type = std::string(*ContentTypeFor(file->filename().string()));
  reply.file = *file;
  reply.head_only = head;
  return reply;
}

}  // namespace morvanta::host
