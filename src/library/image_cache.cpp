/*
 * Serves pictures by address from a folder on disk, fetching and storing those it does not have
 * yet. Get checks the address, turns it into a hashed key, tries the disk, then the list of recent
 * failures, and only then the network. A fetched picture is stored under its key before the size
 * cap is enforced, and the caller is served from memory. The failure list has its own mutex, while
 * the running total of bytes is updated by one EnforceCap at a time. HttpImageFetcher follows
 * redirects itself so that it can check each target.
 */
#include "library/image_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/cancellation.h"
#include "host/http_message.h"
#include "host/uri_reference.h"
#include "security/crypto.h"

namespace morvanta::library {
namespace {

namespace fs = std::filesystem;

// A picture read from an open file; the file stays readable if it is evicted meanwhile.
class FileBody final : public host::IReplyStream {
 public:
  // Takes over the descriptor and closes it on destruction; a copy would close it twice, hence the
  // deleted copies.
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  std::size_t Read(std::span<char> buffer, std::stop_token stop) override {
    host::ThrowIfStopped(stop);
    while (true) {
      const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      // A read broken off by a signal is tried again; a result of 0 means the end of the file.
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read a cached picture");
    }
  }

 private:
  int fd_;
};

// A picture just fetched, served from memory.
class BytesBody final : public host::IReplyStream {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(std::span<char> buffer, std::stop_token) override {
    // position_ stays at or below the size, so the subtraction cannot wrap. Ten bytes read through
    // a four-byte buffer give 4, 4, 2, then 0 for the end.
    const std::size_t count = std::min(buffer.size(), bytes_.size() - position_);
    std::copy_n(bytes_.data() + position_, count, buffer.data());
    position_ += count;
    return count;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

std::string TrimmedLower(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Eight characters, ".", three characters: a name nobody else picks.
std::string RandomTempName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto random = security::RandomBytes(11);
  std::string name;
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i == 8) name.push_back('.');
    name.push_back(kLetters[random[i] % 36]);
  }
  return name + ".tmp";
}

}  // namespace

ImageCache::ImageCache(fs::path folder, IImageFetcher& fetcher, const ImageSources& sources, ImageCacheLimits limits,
                       const host::IClock& clock)
    : folder_(std::move(folder)), fetcher_(fetcher), sources_(sources), limits_(limits), clock_(clock) {}

// Hashing the normalized address lets equivalent spellings share one file and gives a name free of
// address text. An address that cannot be normalized is hashed as it stands.
std::string ImageCache::Key(std::string_view address) {
  const std::string normal = host::NormalizeUri(address).value_or(std::string(address));
  return security::Hex(security::Sha256(normal));
}

// The first two key characters name a subfolder, which keeps single folders small: key "ab12..."
// with ".png" lands in "ab/ab12....png".
fs::path ImageCache::PathFor(const fs::path& folder, std::string_view key, std::string_view extension) {
  return folder / std::string(key.substr(0, 2)) / (std::string(key) + std::string(extension));
}

std::optional<std::string_view> ImageCache::ExtensionFor(std::optional<std::string_view> content_type) {
  if (!content_type || content_type->empty()) return std::nullopt;
  // Parameters and letter case do not count: "Image/PNG; q=1" is looked up as "image/png".
  const std::string type = TrimmedLower(content_type->substr(0, content_type->find(';')));
  // This alias takes the first kKinds entry, so reordering that table changes the answer here.
  if (type == "image/jpg") return kKinds[0].extension;
  for (const auto& kind : kKinds)
    if (kind.content_type == type) return kind.extension;
  return std::nullopt;
}

std::string_view ImageCache::ContentTypeFor(std::string_view extension) {
  for (const auto& kind : kKinds)
    if (kind.extension == extension) return kind.content_type;
  return {};
}

ImageLookup ImageCache::Get(std::string_view url, bool catalogued, std::stop_token cancel) {
  const auto address = ImageSources::Parse(url);
  // Catalogued addresses need only the structural check; others must also come from an allowed
  // source. Both are settled before any disk or network access.
  const bool accepted =
      address && (catalogued ? ImageSources::IsStructurallySafe(*address) : sources_.IsAllowedSource(*address));
  if (!accepted) return {ImageOutcome::kRejected, nullptr, std::nullopt};

  const std::string text(url);
  const std::string key = Key(text);
  if (auto hit = Open(key)) return std::move(*hit);

  const auto now = clock_.Now();
  {
    // The lock is dropped before the fetch, so a slow source does not hold up other lookups. An
    // expired failure is erased and the address is asked for again.
    std::lock_guard lock(misses_mutex_);
    if (auto miss = misses_.find(key); miss != misses_.end()) {
      if (now - miss->second.at < miss->second.believe) return {ImageOutcome::kUnavailable, nullptr, std::nullopt};
      misses_.erase(miss);
    }
  }

  ImageFetch fetch = fetcher_.Get(text, cancel);
  const auto extension =
      fetch.image ? ExtensionFor(fetch.image->content_type ? std::optional<std::string_view>(*fetch.image->content_type)
                                                           : std::nullopt)
                  : std::nullopt;
  if (fetch.outcome == FetchOutcome::kFetched && fetch.image && extension) {
    // The size is taken now because the bytes are moved into the reply below.
    const auto size = static_cast<int64_t>(fetch.image->bytes.size());
    // A failed store is not recorded as a miss, so the next request fetches again.
    if (!Store(PathFor(folder_, key, *extension), fetch.image->bytes, cancel))
      return {ImageOutcome::kUnavailable, nullptr, std::nullopt};
    EnforceCap(size, cancel);
    return {ImageOutcome::kReady, std::make_shared<BytesBody>(std::move(fetch.image->bytes)),
            std::string(ContentTypeFor(*extension))};
  }
  // An unreachable source is believed for the Silent period. Other failures, including a reply
  // whose content type has no known extension, count for the Missing period, which starts when the
  // fetch ended.
  const auto believe = fetch.outcome == FetchOutcome::kUnreachable ? limits_.Silent() : limits_.Missing();
  std::lock_guard lock(misses_mutex_);
  misses_[key] = Miss{clock_.Now(), believe};
  return {ImageOutcome::kUnavailable, nullptr, std::nullopt};
}

std::optional<ImageLookup> ImageCache::Open(std::string_view key) const {
  // The content type is not stored anywhere; the extension under which the file is found gives it
  // back. A file that cannot be opened counts as absent.
  for (const auto& kind : kKinds) {
    const fs::path path = PathFor(folder_, key, kind.extension);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    return ImageLookup{ImageOutcome::kReady, std::make_shared<FileBody>(fd), std::string(kind.content_type)};
  }
  return std::nullopt;
}

bool ImageCache::Store(const fs::path& path, std::string_view bytes, std::stop_token cancel) {
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system and readers see a whole picture or none.
  const fs::path temp = path.parent_path() / RandomTempName();
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return false;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool written = true;
  std::size_t done = 0;
  while (written && done < bytes.size()) {
    if (cancel.stop_requested()) {
      ::close(fd);
      fs::remove(temp, error);
      throw host::OperationCancelled();
    }
    // Small chunks let a cancel take effect between writes: 150,000 bytes go out as 65,536, 65,536
    // and 18,928 when each write is complete. A short write simply continues from done.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 65'536);
    const ssize_t count = ::write(fd, bytes.data() + done, chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) written = false;
    else done += static_cast<std::size_t>(count);
  }
  // close comes first in the condition so that it runs even after a failed write; its own failure
  // also spoils the file.
  written = ::close(fd) == 0 && written;
  if (written) {
    fs::rename(temp, path, error);
    if (!error) return true;
  }
  fs::remove(temp, error);
  return false;
}

void ImageCache::EnforceCap(int64_t added, std::stop_token cancel) {
  const auto permit = cap_turn_.Take(cancel);
  int64_t total = total_.load();
  // A negative total means not counted yet. The count from disk already includes the file just
  // stored, so added is left out.
  if (total < 0) {
    total = 0;
    for (const auto& file : Files()) total += file.size;
  } else {
    total += added;
  }
  // Evicting down to nine tenths leaves room before the next sweep: with a cap of 1,000 bytes, a
  // total of 1,050 is brought to 900 or less.
  if (total > limits_.cap_bytes) total = EvictOldest(limits_.cap_bytes / 10 * 9);
  total_.store(total);
}

int64_t ImageCache::EvictOldest(int64_t target) {
  auto files = Files();
  // Age is the time of writing, and a cache hit does not renew it, so a popular old picture can go
  // first.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.written < b.written; });
  int64_t sum = 0;
  for (const auto& file : files) sum += file.size;
  for (const auto& file : files) {
    if (sum <= target) break;
    std::error_code error;
    // A file that was not removed still counts, so the loop moves on to newer ones. Files of 400,
    // 300 and 350 bytes with a target of 900 lose only the first, leaving 650.
    if (fs::remove(file.path, error)) sum -= file.size;
  }
  return sum;
}

std::vector<ImageCache::FileEntry> ImageCache::Files() const {
  std::vector<FileEntry> files;
  std::error_code error;
  if (!fs::is_directory(folder_, error)) return files;
  // Names are not filtered, so leftover temporary files count toward the cap and can be evicted
  // too. An error in the walk ends it with the files gathered so far.
  for (auto it = fs::recursive_directory_iterator(folder_, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || entry_error) continue;
    const auto size = it->file_size(entry_error);
    const auto written = it->last_write_time(entry_error);
    if (entry_error) continue;
    files.push_back({it->path(), static_cast<int64_t>(size), written});
  }
  return files;
}

int32_t ImageCache::Clear() {
  const auto files = Files();
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(file.path, ignored);
  }
  {
    std::lock_guard lock(misses_mutex_);
    misses_.clear();
  }
  // Makes the next EnforceCap count the disk afresh.
  total_.store(-1);
  return static_cast<int32_t>(files.size());
}

ImageCacheStats ImageCache::Stats() {
  ImageCacheStats stats;
  // Counts from disk because total_ may not have been set yet.
  for (const auto& file : Files()) {
    ++stats.file_count;
    stats.total_bytes += file.size;
  }
  stats.cap_bytes = limits_.cap_bytes;
  return stats;
}

HttpImageFetcher::HttpImageFetcher(host::HttpClient client, const ImageSources& sources)
    : client_(std::move(client)), sources_(sources) {}

// The first address is not checked here; ImageCache::Get has done that before calling.
ImageFetch HttpImageFetcher::Get(const std::string& address, std::stop_token cancel) {
  const ImageFetch missing{FetchOutcome::kMissing, std::nullopt}, unreachable{FetchOutcome::kUnreachable, std::nullopt};
  try {
    std::string current = address;
    for (int hop = 0;; ++hop) {
      auto response = client_.Send(host::HttpRequest(current), cancel);
      const int status = response.status();
      const auto location = response.Header("Location");
      if (status >= 300 && status <= 399 && location) {
        // Each target must be an allowed source before it is asked for.
        const auto next = host::ResolveUri(current, *location);
        const auto parsed = next ? ImageSources::Parse(*next) : std::nullopt;
        // hop counts redirects already followed, so a limit of 3 would allow four requests.
        // Redirect targets must be allowed sources even when the first address was a catalogued
        // one.
        if (hop >= kMaxRedirects || !parsed || !sources_.IsAllowedSource(*parsed)) return missing;
        current = *next;
        continue;
      }
      // Server errors count as unreachable, other non-2xx replies as missing, among them a
      // redirect without a Location.
      if (status < 200 || status > 299) return status >= 500 ? unreachable : missing;
      // A declared length over the limit is turned down before the body is read.
      if (const auto length = response.content_length(); length && *length > kMaxBytes) return missing;
      std::string bytes = response.ReadUpTo(static_cast<std::size_t>(kMaxBytes), cancel);
      if (static_cast<int64_t>(bytes.size()) > kMaxBytes) return missing;
      return {FetchOutcome::kFetched, FetchedImage{std::move(bytes), response.content_type()}};
    }
  } catch (const host::OperationCancelled&) {
    return unreachable;
  } catch (const host::HttpError& error) {
    // A source on this machine (loopback, link-local) is never asked: no picture there.
    return error.kind() == host::HttpFailure::RefusedPeer ? missing : unreachable;
  } catch (const std::system_error&) {
    return unreachable;
  }
}

}  // namespace morvanta::library
