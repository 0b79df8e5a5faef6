#pragma once
// Opens a provider's answer for a download, resuming at a byte offset with a range request.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "host/http_client.h"
#include "library/download_records.h"

namespace morvanta::library {

class IDownloadFetcher {
 public:
  virtual ~IDownloadFetcher() = default;
  // The opened answer of `url`, asking for the bytes from `from` on when it is above 0; none when
  // the provider refused, sent an error page or did not answer. `known_total` is the file's size
  // as stored from an earlier answer, when known. Cancellation passes on as OperationCancelled.
  virtual std::optional<DownloadSource> Open(const std::string& url, int64_t from, std::optional<int64_t> known_total,
                                             std::stop_token cancel) = 0;
};

// Over the download client: no overall time-out (only a stall limit), no content decoding, so
// lengths and ranges stay raw bytes. A range answer is taken only when its Content-Range starts at
// `from` and its total matches `known_total`; any other answer to a range request is asked for
// again from the start, so a wrong slice is never appended. A 416 whose total equals `from` says
// the file is already whole: the source is then empty with `resumed_from` = `from`.
class HttpDownloadFetcher final : public IDownloadFetcher {
 public:
  explicit HttpDownloadFetcher(host::HttpClient client);
  std::optional<DownloadSource> Open(const std::string& url, int64_t from, std::optional<int64_t> known_total,
                                     std::stop_token cancel) override;

  struct ContentRange {
    bool valid = false;             // false: not a Content-Range this reads
    int64_t first = -1, last = -1;  // -1 for "bytes */N"
    int64_t total = -1;             // -1 for "/*"
  };
  // "bytes a-b/N", "bytes a-b/*" or "bytes */N"; not valid for anything else.
  static ContentRange ParseContentRange(std::string_view text);

 private:
  host::HttpClient client_;
};

}  // namespace morvanta::library
