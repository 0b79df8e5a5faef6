#pragma once
// One stream of an extended M3U playlist: the "#EXTINF" line's title and attributes and the
// address line after it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvanta::providers {

// The attributes of an "#EXTINF" line: lower-case keys, compared exactly, each with the value of
// its last occurrence; the title, when the line has one, under "_name".
class M3uAttributes {
 public:
  using Item = std::pair<std::string, std::string>;

  // The value of `key`, or none.
  const std::string* Find(std::string_view key) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (items_[i].first == key) return &items_[i].second;
    return nullptr;
  }
  // The value of `key`, or "".
  std::string_view Get(std::string_view key) const {
    const std::string* value = Find(key);
    return value ? std::string_view(*value) : std::string_view();
  }
  // Sets `key` to `value`, replacing an earlier value.
  void Set(std::string_view key, std::string_view value) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (items_[i].first == key) {
        items_[i].second.assign(value);
        return;
      }
    }
    if (size_ < items_.size()) {
      items_[size_].first.assign(key);
      items_[size_].second.assign(value);
    } else {
      items_.emplace_back(std::string(key), std::string(value));
    }
    ++size_;
  }
  // Empties the map; the memory of its texts is kept for the next line.
  void Clear() { size_ = 0; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The items in order of first occurrence.
  const Item* begin() const { return items_.data(); }
  const Item* end() const { return items_.data() + size_; }

  friend bool operator==(const M3uAttributes& a, const M3uAttributes& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [key, value] : a) {
      const std::string* other = b.Find(key);
      if (!other || *other != value) return false;
    }
    return true;
  }

 private:
  std::vector<Item> items_;
  std::size_t size_ = 0;
};

struct M3uEntry {
  std::string name;      // the title: text after the first comma outside double quotes, trimmed; "" without one
  std::string url;       // the address line, trimmed
  std::string group;     // "group-title", or ""
  std::string logo;      // "tvg-logo", or ""
  std::string tvg_id;    // "tvg-id", or ""
  std::string tvg_name;  // "tvg-name", or ""
  M3uAttributes attributes;

  friend bool operator==(const M3uEntry&, const M3uEntry&) = default;
};

}  // namespace morvanta::providers
