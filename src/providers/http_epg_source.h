#pragma once
// Guide files fetched over HTTP with the client named "epg" (nothing configures it: a 100 s
// time-out, no decompression, no User-Agent). The body is written to an anonymous file in the
// spool folder as it arrives, so a guide of any size costs little memory; the file has no name
// from the moment it is created and vanishes when it is closed.
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "host/http_client_factory.h"
#include "providers/epg_source.h"

namespace morvanta::providers {

class HttpEpgSource final : public IEpgSource {
 public:
  // `spool_folder` holds the downloads while they are read; the system's temporary folder by default.
  explicit HttpEpgSource(const host::HttpClientFactory& clients,
                         std::filesystem::path spool_folder = std::filesystem::temp_directory_path());

  // GETs `address` with a new "epg" client. A status outside 200–299 throws host::HttpError
  // (kind Status); network failures and the time-out throw host::HttpError; `stop` throws
  // host::OperationCancelled; a spool file that cannot be written throws std::system_error.
  EpgFile Fetch(std::string_view address, std::stop_token stop) override;

 private:
  const host::HttpClientFactory& clients_;
  std::filesystem::path spool_folder_;
};

}  // namespace morvanta::providers
