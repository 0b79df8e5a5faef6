/*
 * Downloads a guide into a nameless temporary file and returns it as an EpgFile. Fetch rejects an
 * unsuccessful status before any file exists, copies the body in pieces of at most 256 KiB, then
 * rewinds and hands the descriptor over.
 */
#include "providers/http_epg_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/file_descriptor.h"
#include "host/reply_limits.h"

namespace morvanta::providers {
namespace {

// Reads errno, so it must directly follow the failed call, before anything else can overwrite it.
[[noreturn]] void ThrowSystem(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A new owner-only file in `folder` that is unlinked at once: only the descriptor reaches it.
host::FileDescriptor AnonymousFile(const std::filesystem::path& folder) {
  // mkostemp replaces the X's in this string, so it must be writable and then holds the real name
  // for unlink.
  std::string name = (folder / "epg-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) ThrowSystem("cannot create the guide spool file");
  host::FileDescriptor file(fd);
  ::unlink(name.c_str());
  return file;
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
  host::FileDescriptor file = AnonymousFile(spool_folder_);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    std::size_t got = response.Read(buffer, stop);
    if (got == 0) break;
    host::WriteAll(file.get(), buffer.data(), got, "cannot write the guide spool file");
  }
  // Writing left the position at the end, and EpgFile reads from the current position: without
  // this the guide would look empty.
  if (::lseek(file.get(), 0, SEEK_SET) < 0) ThrowSystem("cannot rewind the guide spool file");
  // release gives up ownership, leaving EpgFile as the only one to close the descriptor.
  return EpgFile::FromDescriptor(file.release());
}

}  // namespace morvanta::providers
