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
  // Checks `body` (UTF-8 text; white space and byte-order marks at the start are skipped) and,
  // when it is a JSON array, fingerprints it and notes its elements. Never throws on bad input.
  static SyncList Read(PaddedBody body);
  // Test and tool form: the list of `text`.
  static SyncList FromText(std::string_view text) { return Read(PaddedBody(text)); }

  SyncListForm form() const { return form_; }
  bool is_list() const { return form_ == SyncListForm::kList; }

  // Elements of the array (meaningful only for a list).
  std::size_t size() const { return elements_.size(); }
  // The JSON text of element `index`.
  std::string_view Element(std::size_t index) const;
  // True when element `index` is a JSON object.
  bool IsObject(std::size_t index) const;
  // Bytes that may be read from the start of element `index` (content plus padding).
  std::size_t ReadableFrom(std::size_t index) const;

  // The change fingerprint: the first 16 lower-case hex digits of SHA-256 of "v3:" followed by the
  // canonical form of the list (object members sorted by name in UTF-16 code-unit order, no white
  // space, strings and numbers as the provider wrote them). Empty unless the body is a list.
  const std::string& hash() const { return hash_; }

  // The canonical form of a JSON text (for tests and diagnostics); none when it is not JSON.
  static std::optional<std::string> Canonical(std::string_view json);

 private:
  struct Span {
    std::size_t offset;
    std::uint32_t length;
    bool is_object;
  };
  PaddedBody body_;
  SyncListForm form_ = SyncListForm::kGarbage;
  std::vector<Span> elements_;
  std::string hash_;
};

}  // namespace morvanta::providers
