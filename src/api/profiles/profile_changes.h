#pragma once
// One lock for every handler that changes profiles, PINs, kinds or locked categories, so two
// requests can never both pass a last-profile or last-PIN check before either writes.
#include <mutex>

namespace morvanta::api::profiles {

class ProfileChanges {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(mutex_); }

 private:
  std::mutex mutex_;
};

}  // namespace morvanta::api::profiles
