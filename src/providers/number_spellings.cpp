#include "providers/number_spellings.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace morvanta::providers {
namespace {

using Json = NumberSpellings::Json;
// A step from a container to one of its values: a member name or an element index.
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

struct Spelled {
  Path path;
  std::string text;
};

// Builds the value with the library's own builder and notes, by path, the numbers whose written
// text the value would not give back. Non-negative integers arrive as unsigned values, so a
// signed zero was written "-0"; fractions and exponents arrive with their text.
class SpellingReader {
 public:
  SpellingReader(Json& root) : builder_(root, /*allow_exceptions=*/false) {}

  std::vector<Spelled> Take() { return std::move(spelled_); }

  bool null() { return Value(builder_.null()); }
  bool boolean(bool value) { return Value(builder_.boolean(value)); }
  bool number_integer(Json::number_integer_t value) {
    if (value == 0) Note("-0");
    return Value(builder_.number_integer(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) { return Value(builder_.number_unsigned(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    std::string written = text;
    std::replace(written.begin(), written.end(), ',', '.');  // a locale's decimal comma
    if (Json(value).dump() != written) Note(std::move(written));
    return Value(builder_.number_float(value, text));
  }
  bool string(Json::string_t& value) { return Value(builder_.string(value)); }
  bool binary(Json::binary_t& value) { return Value(builder_.binary(value)); }
  bool start_object(std::size_t size) {
    frames_.push_back(Frame{true, std::string(), 0, {}});
    return builder_.start_object(size);
  }
  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    frame.name = name;
    // A repeated name replaces the earlier value: what was noted under it no longer holds.
    if (!frame.names.insert(name).second) Forget(CurrentPath());
    return builder_.key(name);
  }
  bool end_object() {
    frames_.pop_back();
    return Value(builder_.end_object());
  }
  bool start_array(std::size_t size) {
    frames_.push_back(Frame{false, std::string(), 0, {}});
    return builder_.start_array(size);
  }
  bool end_array() {
    frames_.pop_back();
    return Value(builder_.end_array());
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  struct Frame {
    bool object = false;
    std::string name;        // the current member's name
    std::size_t index = 0;   // the current element's index
    std::unordered_set<std::string> names;
  };

  Path CurrentPath() const {
    Path path;
    path.reserve(frames_.size());
    for (const Frame& frame : frames_) {
      if (frame.object) path.emplace_back(frame.name);
      else path.emplace_back(frame.index);
    }
    return path;
  }
  void Note(std::string text) { spelled_.push_back(Spelled{CurrentPath(), std::move(text)}); }
  void Forget(const Path& prefix) {
    std::erase_if(spelled_, [&prefix](const Spelled& s) {
      return s.path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.path.begin());
    });
  }
  // A value is complete: the array holding it moves on to its next element.
  bool Value(bool ok) {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return ok;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::vector<Frame> frames_;
  std::vector<Spelled> spelled_;
};

const Json* Follow(const Json& root, const Path& path) {
  const Json* node = &root;
  for (const Step& step : path) {
    if (const auto* name = std::get_if<std::string>(&step)) {
      if (!node->is_object()) return nullptr;
      const auto it = node->find(*name);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else {
      const std::size_t index = std::get<std::size_t>(step);
      if (!node->is_array() || index >= node->size()) return nullptr;
      node = &(*node)[index];
    }
  }
  return node;
}

}  // namespace

SpelledJson NumberSpellings::Parse(std::string_view text) {
  Json value;
  SpellingReader reader(value);
  if (!Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return {};
  }
  std::vector<Spelled> spelled = reader.Take();
  auto shared = std::make_shared<const Json>(std::move(value));
  auto spellings = std::make_shared<NumberSpellings>();
  for (Spelled& s : spelled) {
    const Json* node = Follow(*shared, s.path);
    if (node != nullptr && node->is_number()) spellings->written_.insert_or_assign(node, std::move(s.text));
  }
  return {std::move(shared), std::move(spellings)};
}

std::optional<std::string_view> NumberSpellings::Find(const Json* node) const {
  const auto it = written_.find(node);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

}  // namespace morvanta::providers
