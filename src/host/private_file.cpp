/*
 * Reads and writes small files that only their owner may open. Both writers first put the full
 * text into a temporary file and flush it, then give it the final name in one atomic step; they
 * differ in whether an existing file wins or is replaced.
 */
#include "host/private_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <openssl/rand.h>

#include "host/file_descriptor.h"

namespace morvanta::host {
namespace fs = std::filesystem;
namespace {

// The default reads errno at the moment of the call, so a caller that cleans up first has to save
// errno and pass it.
[[noreturn]] void ThrowErrno(const std::string& what, const fs::path& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// A private file with `text` under a temporary name beside `path`; the caller moves it into place.
fs::path WriteTemporary(const fs::path& path, std::string_view text) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no secure random source");
  std::string suffix;
  for (unsigned char byte : random) suffix += "0123456789abcdef"[byte >> 4], suffix += "0123456789abcdef"[byte & 15];
  fs::path temporary = path;
  // Eight random bytes give 16 hex digits. Staying in the same folder keeps both names on one file
  // system, which link and rename require.
  temporary += "." + suffix + ".tmp";
  // O_EXCL makes a name clash an error instead of opening someone else's file, and the mode
  // applies from creation, so no chmod is needed later.
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) ThrowErrno("could not create", temporary);
  // write may take only part of the text; what it took is cut off the front until nothing is left.
  while (!text.empty()) {
    const auto put = ::write(fd.get(), text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      ThrowErrno("could not write", temporary, error);
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  // Flushed before the file gets its final name, so that name does not come to stand for content
  // still missing from the disk.
  if (::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowErrno("could not write", temporary, error);
  }
  return temporary;
}

}  // namespace

std::optional<std::string> ReadPrivateFile(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Absence is the one open failure that is not thrown; an existing empty file gives an empty
    // string instead.
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno("could not open", path);
  }
  struct stat info {};
  // Works on the open descriptor, so it changes the very file being read. A failure is ignored and
  // reading goes on.
  if (::fstat(fd.get(), &info) == 0 && (info.st_mode & 0777) != 0600) (void)::fchmod(fd.get(), 0600);
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowErrno("could not read", path);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool CreatePrivateFile(const fs::path& path, std::string_view text) {
  const fs::path temporary = WriteTemporary(path, text);
  // link refuses an existing target, where rename would overwrite it; that decides the race
  // between processes.
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return true;
  if (link_error == EEXIST) return false;
  ThrowErrno("could not create", path, link_error);
}

void ReplacePrivateFile(const fs::path& path, std::string_view text) {
  const fs::path temporary = WriteTemporary(path, text);
  // Other processes opening `path` find the old content or the new, and success uses up the
  // temporary name.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowErrno("could not write", path, error);
  }
}

}  // namespace morvanta::host
