#pragma once
// Small owner-only files of the data folder (the API token, the sealing key): created mode 0600
// from their first byte and never seen half-written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::host {

// The file's whole content; none when it does not exist. A file left readable by others (by an
// older release) is restricted to its owner first, where this account may. Throws
// std::system_error on other failures (a link in place of the file among them).
std::optional<std::string> ReadPrivateFile(const std::filesystem::path& path);

// Creates `path` holding `text`: written under a temporary name and linked into place, so that
// of several processes creating it at once exactly one succeeds. False when the file exists
// already. Throws std::system_error on other failures.
bool CreatePrivateFile(const std::filesystem::path& path, std::string_view text);

// Replaces the content of `path` with `text` the same way, renamed into place.
void ReplacePrivateFile(const std::filesystem::path& path, std::string_view text);

}  // namespace morvanta::host
