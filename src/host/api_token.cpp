#include "host/api_token.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace morvanta::host {
namespace fs = std::filesystem;

namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string SystemError(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Writes `text` to `path` through a private temporary file that is renamed into place, so the
// file is owner-only from its first byte and never seen half-written.
void WritePrivateFile(const fs::path& path, std::string_view text) {
  unsigned char suffix_bytes[6];
  if (RAND_bytes(suffix_bytes, sizeof suffix_bytes) != 1) throw std::runtime_error("no secure random source");
  const fs::path temp = path.string() + "." + ApiToken::Base64UrlEncode(suffix_bytes) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(SystemError("cannot create", temp));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error(SystemError("cannot write", temp));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error(SystemError("cannot write", temp));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error(SystemError("cannot write", path));
  }
}

}  // namespace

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
  std::error_code error;
  if (fs::exists(path, error)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(SystemError("cannot read", path));
    std::stringstream content;
    content << in.rdbuf();
    std::string text(TrimBlanks(content.str()));
    if (!text.empty()) {
      // An older token file may have been left readable by others.
      if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error(SystemError("cannot restrict", path));
      return ApiToken(path, std::move(text));
    }
  }
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no secure random source");
  std::string token = Base64UrlEncode(random);
  WritePrivateFile(path, token);
  return ApiToken(path, std::move(token));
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
