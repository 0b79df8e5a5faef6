#pragma once
// Poster and logo pictures fetched once and served from disk. Files live in "image-cache" under
// 256 subfolders named by the first two characters of the key (the SHA-256 of the normalised
// address). Failed fetches are believed for a while (6 h, or 3 s when the source was
// unreachable); the folder is kept under a cap by deleting the oldest files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.h"
#include "host/exclusive_turn.h"
#include "host/http_client.h"
#include "host/http_message.h"
#include "library/image_sources.h"

namespace morvanta::library {

struct ImageCacheLimits {
  int64_t cap_bytes = 536'870'912;  // 512 MiB
  std::optional<std::chrono::milliseconds> miss_memory;         // none: 6 hours
  std::optional<std::chrono::milliseconds> unreachable_memory;  // none: 3 seconds

  std::chrono::milliseconds Missing() const { return miss_memory.value_or(std::chrono::hours(6)); }
  std::chrono::milliseconds Silent() const { return unreachable_memory.value_or(std::chrono::seconds(3)); }
};

enum class ImageOutcome { kReady = 0, kRejected = 1, kUnavailable = 2 };

struct ImageLookup {
  ImageOutcome outcome = ImageOutcome::kUnavailable;
  std::shared_ptr<host::IReplyStream> body;  // only when ready
  std::optional<std::string> content_type;   // only when ready
};

struct ImageCacheStats {
  int32_t file_count = 0;
  int64_t total_bytes = 0;
  int64_t cap_bytes = 0;
};

struct FetchedImage {
  std::string bytes;
  std::optional<std::string> content_type;
};

enum class FetchOutcome { kFetched = 0, kMissing = 1, kUnreachable = 2 };

struct ImageFetch {
  FetchOutcome outcome = FetchOutcome::kUnreachable;
  std::optional<FetchedImage> image;
};

class IImageFetcher {
 public:
  virtual ~IImageFetcher() = default;
  // One picture: kMissing when the source answered without a usable one (a status under 500, a
  // redirect that is not allowed, more than 8 MiB, a source on this machine that the client's peer
  // policy refused), kUnreachable on a status of 500 or more, a
  // failed or timed-out request or a cancellation. Never throws for these.
  virtual ImageFetch Get(const std::string& address, std::stop_token cancel) = 0;
};

// Over the image client (15 s, redirects not followed by the client): each redirect is followed
// here, one hop at a time, only to http(s) targets that pass the allow-list test.
class HttpImageFetcher final : public IImageFetcher {
 public:
  static constexpr int64_t kMaxBytes = 8'388'608;
  static constexpr int kMaxRedirects = 10;

  HttpImageFetcher(host::HttpClient client, const ImageSources& sources);
  ImageFetch Get(const std::string& address, std::stop_token cancel) override;

 private:
  host::HttpClient client_;
  const ImageSources& sources_;
};

class IImageCache {
 public:
  virtual ~IImageCache() = default;
  // An address on the allow-list, at its default port.
  virtual ImageLookup Get(std::string_view url, std::stop_token cancel) = 0;
  // `catalogued` true: the caller found the address in the catalogue, so any http(s) address with
  // a DNS host name will do.
  virtual ImageLookup Get(std::string_view url, bool catalogued, std::stop_token cancel) = 0;
  // Deletes every cached file and forgets the misses; the number of files found.
  virtual int32_t Clear() = 0;
  virtual ImageCacheStats Stats() = 0;
};

class ImageCache final : public IImageCache {
 public:
  // The five extensions in lookup order, with their content types.
  struct Kind {
    std::string_view extension, content_type;
  };
  static constexpr Kind kKinds[] = {{".jpg", "image/jpeg"},
                                    {".png", "image/png"},
                                    {".webp", "image/webp"},
                                    {".avif", "image/avif"},
                                    {".gif", "image/gif"}};

  ImageCache(std::filesystem::path folder, IImageFetcher& fetcher, const ImageSources& sources, ImageCacheLimits limits,
             const host::IClock& clock);

  ImageLookup Get(std::string_view url, std::stop_token cancel) override { return Get(url, false, cancel); }
  ImageLookup Get(std::string_view url, bool catalogued, std::stop_token cancel) override;
  int32_t Clear() override;
  ImageCacheStats Stats() override;

  // Lower-case hexadecimal SHA-256 of the address in normal form (scheme and host lower case,
  // default port dropped).
  static std::string Key(std::string_view address);
  static std::filesystem::path PathFor(const std::filesystem::path& folder, std::string_view key,
                                       std::string_view extension);
  // ".jpg" for "image/jpeg" and "image/jpg" (parameters and case ignored), and so on; none for
  // any other type.
  static std::optional<std::string_view> ExtensionFor(std::optional<std::string_view> content_type);
  static std::string_view ContentTypeFor(std::string_view extension);
  // Writes `bytes` under a fresh temporary name (created exclusively) and renames it onto
  // `path`. False on a file failure; a cancellation passes on as OperationCancelled.
  static bool Store(const std::filesystem::path& path, std::string_view bytes, std::stop_token cancel);

  // Deletes the oldest files (by last write) until at most `target` bytes remain; the bytes left.
  int64_t EvictOldest(int64_t target);

 private:
  struct Miss {
    std::chrono::system_clock::time_point at;
    std::chrono::milliseconds believe;
  };
  struct FileEntry {
    std::filesystem::path path;
    int64_t size = 0;
    std::filesystem::file_time_type written;
  };

  std::optional<ImageLookup> Open(std::string_view key) const;
  void EnforceCap(int64_t added, std::stop_token cancel);
  std::vector<FileEntry> Files() const;

  const std::filesystem::path folder_;
  IImageFetcher& fetcher_;
  const ImageSources& sources_;
  const ImageCacheLimits limits_;
  const host::IClock& clock_;
  std::mutex misses_mutex_;
  std::map<std::string, Miss, std::less<>> misses_;
  host::ExclusiveTurn cap_turn_;
  std::atomic<int64_t> total_{-1};  // bytes on disk; -1 unknown
};

}  // namespace morvanta::library
