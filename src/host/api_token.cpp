#include "host/api_token.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "host/ascii_text.h"
#include "host/private_file.h"

namespace morvanta::host {
namespace fs = std::filesystem;

std::string ApiToken::Base64UrlEncode(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

ApiToken ApiToken::LoadOrCreate(const fs::path& data_dir) {
  const fs::path path = data_dir / "api_token";
  // Several processes may start on a new data folder at once: exactly one creates the file and
  // every one serves the token that is in it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto existing = ReadPrivateFile(path);
    if (existing) {
      std::string text(TrimAsciiWhiteSpace(*existing));
      if (!text.empty()) return ApiToken(path, std::move(text));
    }
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no secure random source");
    std::string token = Base64UrlEncode(random);
    if (existing) {
      ReplacePrivateFile(path, token);  // only blanks in it
      return ApiToken(path, std::move(token));
    }
    if (CreatePrivateFile(path, token)) return ApiToken(path, std::move(token));
  }
  throw std::runtime_error("cannot settle on a token in " + path.string());
}

bool ApiToken::Matches(std::optional<std::string_view> candidate) const {
  if (!candidate || candidate->empty()) return false;
  // Walk the longer of the two so a length difference costs the same as a content difference.
  const std::size_t length = std::max(candidate->size(), token_.size());
  unsigned char difference = candidate->size() == token_.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char a = i < candidate->size() ? static_cast<unsigned char>((*candidate)[i]) : 0;
    unsigned char b = i < token_.size() ? static_cast<unsigned char>(token_[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

}  // namespace morvanta::host
