#pragma once
// The base of the owning handles of native libav objects: exclusive ownership, freed exactly
// once on Close or destruction, and a guarded accessor that refuses to hand out a null pointer.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace morvanta::media {

// Use of a handle that is closed or was never filled: a programming error.
class ObjectDisposed : public std::logic_error {
 public:
  explicit ObjectDisposed(std::string_view type)
      : std::logic_error("Cannot access a disposed object. Object name: '" + std::string(type) + "'.") {}
};

// Traits give the native type (Native), the handle's name (kName) and how to free it (Free).
template <class Traits>
class FFmpegHandle {
 public:
  using Native = typename Traits::Native;

  FFmpegHandle() = default;
  explicit FFmpegHandle(Native* pointer) : pointer_(pointer) {}
  FFmpegHandle(FFmpegHandle&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  FFmpegHandle& operator=(FFmpegHandle&& other) noexcept {
    if (this != &other) {
      Close();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  FFmpegHandle(const FFmpegHandle&) = delete;
  FFmpegHandle& operator=(const FFmpegHandle&) = delete;
  ~FFmpegHandle() { Close(); }

  // True while the handle holds nothing.
  bool IsInvalid() const { return pointer_ == nullptr; }
  // The native object; throws ObjectDisposed when the handle holds nothing.
  Native* Live() const {
    if (pointer_ == nullptr) throw ObjectDisposed(Traits::kName);
    return pointer_;
  }
  // Frees the native object when one is held; later calls do nothing.
  void Close() {
    if (Native* pointer = std::exchange(pointer_, nullptr)) Traits::Free(pointer);
  }

 protected:
  // Takes ownership of `pointer` (null leaves the handle empty).
  void Take(Native* pointer) {
    Close();
    pointer_ = pointer;
  }

 private:
  Native* pointer_ = nullptr;
};

}  // namespace morvanta::media
