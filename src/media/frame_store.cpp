/*
 * Keeps JPEG stills as files in one folder, each named after a key made of a profile id and random
 * hex digits. Decode turns base64 text into checked bytes; Save makes a key, has Store write the
 * file, and only then drops the profile's previous still. Open and Forget build a path only from
 * keys that pass IsValidKey, so text with a slash or a dot never reaches the file system. The
 * folder's content is the only record of which stills exist.
 */
#include "media/frame_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/cancellation.h"
#include "host/file_descriptor.h"
#include "host/http_client_text.h"
#include "security/base64.h"
#include "security/crypto.h"

namespace morvanta::media {
namespace {

constexpr std::size_t kKeyDigits = 32;
constexpr std::size_t kMaxIdDigits = 18;
// Bounds how much is written between two looks at the stop token.
constexpr std::size_t kWriteChunk = 64 * 1024;

// "xxxxxxxx.xxx" from the secure random source, like the temporary names of other tools.
std::string RandomFileName() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto bytes = security::RandomBytes(11);
  std::string name;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 8) name += '.';
    name += kAlphabet[bytes[i] % kAlphabet.size()];
  }
  return name;
}

bool IsBase64Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Writes all of `bytes`, checking `cancel` between chunks. False on a write failure.
bool WriteAll(int fd, std::span<const uint8_t> bytes, const std::stop_token& cancel) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    host::ThrowIfStopped(cancel);
    const std::size_t chunk = std::min(kWriteChunk, bytes.size() - done);
    const ssize_t written = ::write(fd, bytes.data() + done, chunk);
    if (written < 0) {
      // A signal arrived before anything was written, so the same chunk is tried again after
      // another cancellation check.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take less than it was offered; the remainder goes out in the next round.
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

FrameImage FrameStore::Decode(const std::optional<std::string_view>& text) {
  if (!text || host::TrimWhiteSpace(*text).empty()) return {FrameOutcome::Empty, {}};
  // Counts UTF-8 characters, not bytes: continuation bytes have the form 10xxxxxx, so masking with
  // 0xC0 gives 0x80 and they are left out. A two-byte letter such as C3 A9 counts once. Blanks
  // count too, as they are removed only later.
  const auto characters = static_cast<std::size_t>(std::count_if(
      text->begin(), text->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (characters > kMaxBase64Characters) return {FrameOutcome::TooLarge, {}};
  // Line breaks and blanks inside base64 text carry nothing; everything else must be base64.
  std::string compact;
  compact.reserve(text->size());
  std::copy_if(text->begin(), text->end(), std::back_inserter(compact), [](char c) { return !IsBase64Blank(c); });
  auto bytes = security::Base64::Decode(compact);
  if (!bytes) return {FrameOutcome::NotAnImage, {}};
  // The earlier limit applies to the text; this one applies to the decoded bytes.
  if (bytes->size() > kMaxBytes) return {FrameOutcome::TooLarge, {}};
  if (!IsJpeg(*bytes)) return {FrameOutcome::NotAnImage, {}};
  return {FrameOutcome::Ready, std::move(*bytes)};
}

// Accepts 1 to 18 decimal digits, a dash and exactly 32 lowercase hex digits. The first dash
// splits the key, so "-5-..." has its dash at 0 and is refused, and a second dash fails the hex
// test.
bool FrameStore::IsValidKey(std::string_view key) {
  const std::size_t dash = key.find('-');
  if (dash == std::string_view::npos || dash < 1 || dash > kMaxIdDigits) return false;
  if (key.size() - dash - 1 != kKeyDigits) return false;
  const std::string_view id = key.substr(0, dash);
  const std::string_view digits = key.substr(dash + 1);
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The dash belongs to the prefix: "4-" does not match the files of profile 42, which start with
// "42-".
std::string FrameStore::Prefix(int64_t profile_id) { return std::to_string(profile_id) + "-"; }

std::string FrameStore::NewKey(int64_t profile_id) {
  // Each byte becomes two hex digits, hence 16 bytes for 32 digits.
  return Prefix(profile_id) + security::Hex(security::RandomBytes(kKeyDigits / 2));
}

std::filesystem::path FrameStore::PathFor(const std::filesystem::path& folder, std::string_view key) {
  return folder / (std::string(key) + ".jpg");
}

bool FrameStore::IsJpeg(std::span<const uint8_t> bytes) {
  // Tests the start-of-image marker FF D8 and the FF that opens the next marker. Only the
  // beginning is looked at, so a truncated picture passes.
  return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool FrameStore::Store(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::stop_token cancel) {
  // The temporary file sits in the target's own folder, so the rename stays within one file system
  // and readers see either no file or a whole one.
  const std::filesystem::path temp = path.parent_path() / (RandomFileName() + ".tmp");
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return false;
  // O_EXCL makes an already existing name fail instead of being overwritten.
  host::FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) return false;
  bool ok = false;
  try {
    // The data is flushed to disk before the rename gives it its final name.
    ok = WriteAll(file.get(), bytes, cancel) && ::fsync(file.get()) == 0;
  } catch (...) {
    // A cancellation arrives here as an exception; the partial file is removed before it travels
    // on.
    file.Close();
    std::filesystem::remove(temp, error);
    throw;
  }
  // Close stands first so that it runs even after a failed write, and its own failure counts as
  // well.
  ok = file.Close() && ok;
  if (ok) {
    std::filesystem::rename(temp, path, error);
    ok = !error;
  }
  if (!ok) std::filesystem::remove(temp, error);
  return ok;
}

std::unique_ptr<std::ifstream> FrameStore::TryOpen(const std::filesystem::path& path) {
  auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!stream->is_open()) return nullptr;
  return stream;
}

// A file that is already gone counts as success, since remove reports that without setting an
// error.
bool FrameStore::TryDelete(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  return !error;
}

std::optional<std::string> FrameStore::Save(int64_t profile_id, std::span<const uint8_t> jpeg,
                                            const std::optional<std::string>& previous_key, std::stop_token cancel) {
  // A negative id gives keys that IsValidKey refuses: such a still could never be read or deleted.
  if (profile_id < 0) return std::nullopt;
  std::string key = NewKey(profile_id);
  // The new still is written before the old one is touched, so a failed or cancelled write leaves
  // the previous still in place.
  if (!Store(PathFor(folder_, key), jpeg, std::move(cancel))) return std::nullopt;
  // Only the profile's own previous still is replaced: a key of another profile stays.
  if (previous_key && *previous_key != key && previous_key->starts_with(Prefix(profile_id))) Forget(*previous_key);
  return key;
}

void FrameStore::Forget(std::string_view key) {
  if (IsValidKey(key)) TryDelete(PathFor(folder_, key));
}

int32_t FrameStore::ForgetProfile(int64_t profile_id, std::stop_token cancel) {
  std::error_code error;
  // A folder that does not exist holds no stills, so the answer is 0.
  if (!std::filesystem::is_directory(folder_, error)) return 0;
  const std::string prefix = Prefix(profile_id);
  // Paths are collected first and deleted afterwards, so the folder does not change while it is
  // being walked.
  std::vector<std::filesystem::path> matches;
  for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(error) && name.starts_with(prefix) && name.ends_with(".jpg") && name.size() >= prefix.size() + 4) {
      matches.push_back(it->path());
    }
  }
  int32_t count = 0;
  for (const auto& path : matches) {
    // A cancellation throws between two files: those already deleted stay deleted, and their count
    // is not reported.
    host::ThrowIfStopped(cancel);
    // The stem is the name without ".jpg", that is, the key. Files that share the prefix but do
    // not have a key's shape are left alone.
    if (IsValidKey(path.stem().string()) && TryDelete(path)) ++count;
  }
  return count;
}

// A malformed key and a file that cannot be opened both give null, so the caller cannot tell them
// apart.
std::unique_ptr<std::ifstream> FrameStore::Open(std::string_view key) {
  if (!IsValidKey(key)) return nullptr;
  return TryOpen(PathFor(folder_, key));
}

}  // namespace morvanta::media
