#pragma once
// Small JPEG stills on disk: channel pictures and the resume pictures the front end uploads.
// Each still is a file "<key>.jpg" in one folder, its key the owning profile's id, "-" and 32
// random lower-case hexadecimal digits. Files are published atomically (written under a
// temporary name, then renamed). Files whose names are not keys are never touched.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::media {

enum class FrameOutcome : int32_t { Ready = 0, Empty = 1, TooLarge = 2, NotAnImage = 3 };

// An uploaded still after decoding: the JPEG bytes only when Ready.
struct FrameImage {
  FrameOutcome outcome = FrameOutcome::Empty;
  std::vector<uint8_t> bytes;

  bool operator==(const FrameImage&) const = default;
};

class IFrameStore {
 public:
  virtual ~IFrameStore() = default;
  // Stores `jpeg` under a new key of the profile and answers the key; none when the write failed
  // (the previous still stays) or the profile id is negative. After a successful save the
  // previous key is deleted, but only when it is one of the same profile's keys. Throws
  // host::OperationCancelled when `cancel` fires during the write.
  virtual std::optional<std::string> Save(int64_t profile_id, std::span<const uint8_t> jpeg,
                                          const std::optional<std::string>& previous_key, std::stop_token cancel) = 0;
  // Deletes every still of the profile; answers how many files were deleted.
  virtual int32_t ForgetProfile(int64_t profile_id, std::stop_token cancel) = 0;
  // The still of a valid key opened for reading; none for an invalid key or a missing or
  // unreadable file. Replacing or deleting the still meanwhile does not disturb the reader.
  virtual std::unique_ptr<std::ifstream> Open(std::string_view key) = 0;
};

class FrameStore final : public IFrameStore {
 public:
  static constexpr std::size_t kMaxBase64Characters = 409'600;
  static constexpr std::size_t kMaxBytes = 204'800;

  // Keeps its stills in `folder` (the data folder's "frames"), created on the first write.
  explicit FrameStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<std::string> Save(int64_t profile_id, std::span<const uint8_t> jpeg,
                                  const std::optional<std::string>& previous_key, std::stop_token cancel) override;
  int32_t ForgetProfile(int64_t profile_id, std::stop_token cancel) override;
  std::unique_ptr<std::ifstream> Open(std::string_view key) override;
  // Deletes the still of a valid key; invalid keys are ignored.
  void Forget(std::string_view key);

  const std::filesystem::path& Folder() const { return folder_; }

  // An upload in base64, first failing check wins: absent or blank → Empty; more than 409,600
  // characters → TooLarge; not base64 → NotAnImage; more than 204,800 bytes → TooLarge; not a
  // JPEG → NotAnImage; else Ready.
  static FrameImage Decode(const std::optional<std::string_view>& text);
  static bool IsValidKey(std::string_view key);
  // Prefix(profile_id) and 32 hexadecimal digits from 16 bytes of the secure random source.
  static std::string NewKey(int64_t profile_id);
  // The id in decimal followed by "-".
  static std::string Prefix(int64_t profile_id);
  static std::filesystem::path PathFor(const std::filesystem::path& folder, std::string_view key);
  // At least 4 bytes beginning FF D8 FF.
  static bool IsJpeg(std::span<const uint8_t> bytes);
  // Writes `bytes` to a temporary file beside `path` and renames it onto `path`. False (and no
  // temporary file left) on an input/output or access failure. Throws host::OperationCancelled
  // when `cancel` fires; the temporary file is removed then too.
  static bool Store(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::stop_token cancel);
  static std::unique_ptr<std::ifstream> TryOpen(const std::filesystem::path& path);
  // Deletes the file; a missing file counts as deleted.
  static bool TryDelete(const std::filesystem::path& path);

 private:
  std::filesystem::path folder_;
};

}  // namespace morvanta::media
