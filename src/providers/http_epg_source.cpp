#include "providers/http_epg_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/reply_limits.h"

namespace morvanta::providers {
namespace {

// An open descriptor closed on scope exit unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void ThrowSystem(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A new owner-only file in `folder` that is unlinked at once: only the descriptor reaches it.
Descriptor AnonymousFile(const std::filesystem::path& folder) {
  std::string name = (folder / "epg-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) ThrowSystem("cannot create the guide spool file");
  Descriptor file(fd);
  ::unlink(name.c_str());
  return file;
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowSystem("cannot write the guide spool file");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

HttpEpgSource::HttpEpgSource(const host::HttpClientFactory& clients, std::filesystem::path spool_folder)
    : clients_(clients), spool_folder_(std::move(spool_folder)) {}

EpgFile HttpEpgSource::Fetch(std::string_view address, std::stop_token stop) {
  host::HttpClient client = clients_.CreateClient(host::HttpClientNames::kEpg);
  host::HttpRequest request{std::string(address)};
  request.max_body = host::MaxReplyBytes(host::ReplyKind::kList);
  host::HttpResponse response = client.Send(request, stop);
  if (!response.IsSuccess()) {
    throw host::HttpError(host::HttpFailure::Status,
                          "Response status code does not indicate success: " + std::to_string(response.status()),
                          response.status());
  }
  Descriptor file = AnonymousFile(spool_folder_);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    std::size_t got = response.Read(buffer, stop);
    if (got == 0) break;
    WriteAll(file.get(), buffer.data(), got);
  }
  if (::lseek(file.get(), 0, SEEK_SET) < 0) ThrowSystem("cannot rewind the guide spool file");
  return EpgFile::FromDescriptor(file.release());
}

}  // namespace morvanta::providers
