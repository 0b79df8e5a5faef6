#pragma once
// One provider list as it arrived: the body bytes, where each element lies in them, and the
// list's change fingerprint. The body is checked and fingerprinted in one pass when the list is
// made; the elements are then read one at a time (SyncItemReader), so no document tree of a
// whole catalogue is ever built.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvanta::providers {

// A growable byte buffer that always keeps spare bytes after its content, as the JSON reader
// needs. Growth uses realloc, so a large body is not copied while it grows.
class PaddedBody {
 public:
  static constexpr std::size_t kPadding = 64;

  PaddedBody() = default;
  explicit PaddedBody(std::string_view text);
  PaddedBody(PaddedBody&&) noexcept;
  PaddedBody& operator=(PaddedBody&&) noexcept;
  ~PaddedBody();

  // Room for at least `size` bytes of content.
  void Reserve(std::size_t size);
  // A writable span of at least `at_least` bytes after the content; Commit(n) adds n of them.
  char* Spare(std::size_t at_least);
  void Commit(std::size_t bytes) { size_ += bytes; }
  void Clear() { size_ = 0; }

  const char* data() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Bytes that may be read from `at` on: the content after it plus the padding.
  std::size_t ReadableFrom(const char* at) const { return static_cast<std::size_t>(data_ + capacity_ + kPadding - at); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // without the padding
};

// How a body that should hold a list turned out.
enum class SyncListForm {
  kList,     // a JSON array
  kOther,    // valid JSON, but not an array (an object, a string, a number, true or false)
  kEmpty,    // nothing but white space, or the literal null
  kGarbage,  // not JSON
};

class SyncList {
 public:
  // No catalogue comes near this many elements; a list with more is taken for garbage, which
  // keeps the element index under 64 MB whatever the size of the body.
  static constexpr std::size_t kMaxElements = 56'000'000;

  // Checks `body` (UTF-8 text; white space and byte-order marks at the start are skipped) and,
  // when it is a JSON array, fingerprints it and notes its elements. Never throws on bad input.
  static SyncList Read(PaddedBody body);
  // Test and tool form: the list of `text`.
  static SyncList FromText(std::string_view text) { return Read(PaddedBody(text)); }

  // A list whose body came byte for byte as the one stored before, known by that list's
  // fingerprint and element count only: its elements are not held (At throws).
  static SyncList Known(std::string hash, std::size_t count);
  // False for a Known list.
  bool holds_elements() const { return !known_only_; }

  SyncListForm form() const { return form_; }
  bool is_list() const { return form_ == SyncListForm::kList; }

  // Elements of the array (meaningful only for a list).
  std::size_t size() const { return count_; }
  // Element `index`: its JSON text, the bytes that may be read from its start (content plus
  // padding) and whether it is a JSON object. Throws std::out_of_range past the end.
  struct ElementView {
    std::string_view text;
    std::size_t readable = 0;
    bool is_object = false;
  };
  ElementView At(std::size_t index) const;
  std::string_view Element(std::size_t index) const { return At(index).text; }
  bool IsObject(std::size_t index) const { return At(index).is_object; }
  std::size_t ReadableFrom(std::size_t index) const { return At(index).readable; }
  // Bytes the element index holds: about one per element of up to 127 bytes, whatever the count.
  std::size_t IndexBytes() const;

  // The change fingerprint: the first 16 lower-case hex digits of SHA-256 of "v3:" followed by the
  // canonical form of the list (object members sorted by name in UTF-16 code-unit order, no white
  // space, strings and numbers as the provider wrote them). Empty unless the body is a list.
  const std::string& hash() const { return hash_; }

  // The canonical form of a JSON text (for tests and diagnostics); none when it is not JSON.
  static std::optional<std::string> Canonical(std::string_view json);

 private:
  // Where the elements start, kept compact so that a list of millions of tiny elements costs
  // little more than its body: the distance from each element's start to the next one's as a
  // variable-length number, with the absolute start of every kCheckpointEvery-th element.
  static constexpr std::size_t kCheckpointEvery = 128;
  void AddElement(std::size_t start);
  std::size_t StartOf(std::size_t index, std::size_t& position) const;

  PaddedBody body_;
  SyncListForm form_ = SyncListForm::kGarbage;
  std::size_t count_ = 0;
  std::size_t last_start_ = 0;
  std::size_t last_end_ = 0;  // end of the last element
  std::vector<std::uint8_t> steps_;
  std::vector<std::uint64_t> checkpoint_starts_;
  std::vector<std::uint32_t> checkpoint_positions_;  // in steps_, after the checkpoint's own step
  std::string hash_;
  bool known_only_ = false;
};

}  // namespace morvanta::providers
