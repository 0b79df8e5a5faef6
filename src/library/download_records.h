#pragma once
// The small values the download queue passes around: what a viewer asked for, the limits in
// force, one provider address to try and an opened provider answer.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "host/http_message.h"

namespace morvanta::library {

// One film or episode a viewer profile asked to keep on disk.
struct DownloadRequest {
  int64_t profile_id = 0;
  int64_t server_id = 0;
  std::string content_type;  // "movie" or "episode"
  int64_t content_id = 0;    // the film's stream id or the episode id at that provider
  std::string title;         // shown in the list and used for the file name

  bool operator==(const DownloadRequest&) const = default;
};

// The byte budget of all downloads together and how many run at the same time. The values in
// force are read from `config` at each use; these are the defaults.
struct DownloadLimits {
  int64_t max_total_bytes = 34'359'738'368;  // 32 GiB
  int32_t at_once = 1;

  bool operator==(const DownloadLimits&) const = default;
};

// One provider address to try, with the container extension it ends in (lower case, no dot).
struct DownloadCandidate {
  std::string url;
  std::string extension;

  bool operator==(const DownloadCandidate&) const = default;
};

// An opened provider answer, owned by the run that opened it. Releasing it closes the body and
// the answer.
struct DownloadSource {
  std::unique_ptr<host::IReplyStream> stream;  // the body, read from its current position
  bool has_length = false;                     // whether total_bytes is known
  int64_t total_bytes = 0;                     // the full size of the file when known, else 0
  int64_t resumed_from = 0;  // where the body starts in the file: the resume offset when honoured, else 0
};

std::ostream& operator<<(std::ostream& out, const DownloadRequest& request);
std::ostream& operator<<(std::ostream& out, const DownloadLimits& limits);
std::ostream& operator<<(std::ostream& out, const DownloadCandidate& candidate);

}  // namespace morvanta::library
