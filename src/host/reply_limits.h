#pragma once
// How long a provider's reply may be once decoded, by what it is.
#include <cstddef>

namespace morvanta::host {

enum class ReplyKind {
  kApi,   // an API reply: account, details, series information, guides, line status
  kList,  // a whole list: playlist, catalogue list, guide file
};

// The longest decoded body of a reply of `kind`: 32 MiB for API replies, 512 MiB for lists. The
// environment may lower them, never raise them (RADO_MAX_API_REPLY_BYTES, RADO_MAX_LIST_BYTES),
// so that tests can show a limit with small bodies.
std::size_t MaxReplyBytes(ReplyKind kind);

// `fallback`, or the positive whole number in the environment variable `name` when it is smaller:
// how tests lower a limit of the running process.
std::size_t LoweredByEnvironment(const char* name, std::size_t fallback);

}  // namespace morvanta::host
