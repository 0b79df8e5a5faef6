/*
 * Keeps a bounded map from text to holder, with a list that ranks the entries by use. Record and
 * HolderOf both move an entry to the front, under one mutex.
 */
#include "live/variant_holders.h"

namespace morvanta::live {

void VariantHolders::Record(std::string_view u, std::string_view holder) {
  // With a limit of 0 the eviction loop below would call back() on an empty list.
  if (max_entries_ == 0) return;
  std::lock_guard lock(mutex_);
  std::string key(u);
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second.holder.assign(holder);
    order_.splice(order_.begin(), order_, found->second.place);
    return;
  }
  while (entries_.size() >= max_entries_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  // The list node must exist first, because the entry stores its iterator; splice keeps that
  // iterator valid.
  order_.push_front(key);
  entries_.emplace(std::move(key), Entry{std::string(holder), order_.begin()});
}

std::optional<std::string> VariantHolders::HolderOf(std::string_view u) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(u));
  if (found == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, found->second.place);
  return found->second.holder;
}

}  // namespace morvanta::live
