#pragma once
// Cancellation as an exception: long operations check their std::stop_token and throw
// OperationCancelled, which callers such as the background jobs recognise and stay silent on.
#include <stdexcept>
#include <stop_token>

namespace morvanta::host {

class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("The operation was canceled.") {}
};

inline void ThrowIfStopped(const std::stop_token& token) {
  if (token.stop_requested()) throw OperationCancelled();
}

}  // namespace morvanta::host
