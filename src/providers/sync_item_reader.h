#pragma once
// Reads the members of one provider item (one element of a SyncList) with the on-demand JSON
// reader, straight into reusable text slots: no document tree is built. Values are taken
// leniently: a member's text is what ProviderReaders::Str gives for it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/sync_list.h"

namespace morvanta::providers {

class SyncItemReader {
 public:
  // Collects the members named in `names` (slot i for names[i]); other members are passed over.
  explicit SyncItemReader(std::vector<std::string_view> names);
  ~SyncItemReader();
  SyncItemReader(const SyncItemReader&) = delete;
  SyncItemReader& operator=(const SyncItemReader&) = delete;

  // Reads element `index` of `list`. False when it is not an object (the slots are then empty).
  bool Read(const SyncList& list, std::size_t index);

  // Str of the member of slot `slot`: "" when absent or null, a string's text, otherwise the
  // compact JSON text. When a member occurs twice the later one counts.
  const std::string& Text(std::size_t slot) const { return slots_[slot].text; }
  // Whether the member was an array, and Str of each of its elements.
  bool IsArray(std::size_t slot) const { return slots_[slot].is_array; }
  const std::vector<std::string>& Elements(std::size_t slot) const { return slots_[slot].elements; }

 private:
  struct Slot {
    std::string text;
    bool is_array = false;
    std::vector<std::string> elements;
    std::size_t used_elements = 0;
  };
  struct Parser;
  void Clear();

  std::vector<std::string_view> names_;
  std::vector<Slot> slots_;
  std::unique_ptr<Parser> parser_;
};

}  // namespace morvanta::providers
