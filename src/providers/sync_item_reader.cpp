/*
 * Pulls the wanted members of one list element into text slots in a single forward pass. Read
 * clears the slots, parses the element in place and matches each key against names_; ReadText
 * turns a value into text, with Compact stripping blanks from nested JSON. The slots and the
 * parser are reused, so one reader should serve a whole list but not several threads at once.
 */
#include "providers/sync_item_reader.h"

#include <simdjson.h>

namespace morvanta::providers {

namespace ondemand = simdjson::ondemand;

// Defined here so that the header needs no simdjson include.
struct SyncItemReader::Parser {
  ondemand::parser parser;
};

namespace {

bool IsJsonBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The raw JSON text of a value without the white space outside its strings.
void Compact(std::string_view raw, std::string& out) {
  // Blanks inside strings stay: { "a b" : 1 } becomes {"a b":1}.
  out.clear();
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied as a pair, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < raw.size()) {
        out.push_back(raw[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!IsJsonBlank(c)) {
      out.push_back(c);
      if (c == '"') in_string = true;
    }
  }
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsJsonBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Str of one value; false when the value could not be read.
bool ReadText(ondemand::value value, std::string& out) {
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case ondemand::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) return false;
      // The view points into the parser's own buffer, so the text is copied out.
      out.assign(text);
      return true;
    }
    case ondemand::json_type::null:
      out.clear();
      return value.is_null().error() == simdjson::SUCCESS;
    case ondemand::json_type::number:
    case ondemand::json_type::boolean:
      // The raw token of a number or boolean can carry the blanks that follow it, hence the trim.
      out.assign(TrimRight(value.raw_json_token()));
      return true;
    case ondemand::json_type::object: {
      ondemand::object object;
      std::string_view raw;
      if (value.get_object().get(object) != simdjson::SUCCESS || object.raw_json().get(raw) != simdjson::SUCCESS) return false;
      Compact(raw, out);
      return true;
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      std::string_view raw;
      if (value.get_array().get(array) != simdjson::SUCCESS || array.raw_json().get(raw) != simdjson::SUCCESS) return false;
      Compact(raw, out);
      return true;
    }
  }
  return false;
}

}  // namespace

// The names are views, so their text must outlive the reader. names_ is declared before slots_ and
// is therefore filled when its size is taken.
SyncItemReader::SyncItemReader(std::vector<std::string_view> names)
    : names_(std::move(names)), slots_(names_.size()), parser_(std::make_unique<Parser>()) {}

// Stands here because unique_ptr needs the complete Parser to delete it.
SyncItemReader::~SyncItemReader() = default;

// Clearing the texts keeps their capacity for the next item.
void SyncItemReader::Clear() {
  for (Slot& slot : slots_) {
    slot.text.clear();
    slot.is_array = false;
    slot.elements.clear();
  }
}

bool SyncItemReader::Read(const SyncList& list, std::size_t index) {
  Clear();
  const SyncList::ElementView element = list.At(index);
  if (!element.is_object) return false;
  ondemand::document document;
  // Passing the readable length beyond the element lets simdjson use the bytes behind it as
  // padding instead of needing a padded copy.
  if (parser_->parser.iterate(element.text.data(), element.text.size(), element.readable).get(document) !=
      simdjson::SUCCESS) {
    return false;
  }
  ondemand::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return false;
  // Members arrive in document order. A false from inside this loop can leave some slots filled,
  // so their content counts only after true.
  for (auto field_result : object) {
    ondemand::field field;
    if (std::move(field_result).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    // names_.size() stands for no match, as it is one past the last slot.
    std::size_t slot_index = names_.size();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == key) {
        slot_index = i;
        break;
      }
    }
    if (slot_index == names_.size()) continue;  // not wanted: the iterator skips the value
    Slot& slot = slots_[slot_index];
    // Drops what an earlier member of the same name left: after "a":[1] and then "a":"x", the slot
    // is no array and has no elements.
    slot.is_array = false;
    slot.elements.clear();
    ondemand::value value = field.value();
    ondemand::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    if (type == ondemand::json_type::array) {
      ondemand::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return false;
      std::string_view raw;
      if (array.raw_json().get(raw) != simdjson::SUCCESS) return false;
      Compact(raw, slot.text);
      // raw_json consumed the array: read its elements from the raw text on its own.
      if (array.reset().error() != simdjson::SUCCESS) return false;
      slot.is_array = true;
      for (auto element_result : array) {
        ondemand::value item;
        if (std::move(element_result).get(item) != simdjson::SUCCESS) return false;
        // Each element is read straight into its new string; nested arrays and objects become
        // compact JSON text.
        slot.elements.emplace_back();
        if (!ReadText(item, slot.elements.back())) return false;
      }
      continue;
    }
    if (!ReadText(value, slot.text)) return false;
  }
  return true;
}

}  // namespace morvanta::providers
