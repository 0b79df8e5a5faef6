#pragma once
// The local API token: 32 random bytes as base64url, kept in "api_token" in the data folder,
// made on the first start and read on every later one.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvanta::host {

class ApiToken {
 public:
  ApiToken(std::filesystem::path file, std::string token) : file_(std::move(file)), token_(std::move(token)) {}

  // Reads the token file (trimmed) or, when it is missing or blank, writes a new token into it.
  // The file is created owner-only (0600) from the start and an existing one is restricted to
  // 0600. Throws std::runtime_error when the file cannot be read or written.
  static ApiToken LoadOrCreate(const std::filesystem::path& data_dir);

  // True when `candidate` equals the token byte for byte; compared in constant time.
  bool Matches(std::optional<std::string_view> candidate) const;

  // Base64 without padding, with "-" and "_" in place of "+" and "/".
  static std::string Base64UrlEncode(std::span<const unsigned char> bytes);

  const std::filesystem::path& File() const { return file_; }
  const std::string& Value() const { return token_; }

 private:
  std::filesystem::path file_;
  std::string token_;
};

}  // namespace morvanta::host
