/*
 * Writes requests, limits and candidates to a stream as the type's name followed by its fields in
 * braces, and returns the stream so that output can be chained. Text fields go out as they are,
 * without quotes or escapes.
 */
#include "library/download_records.h"

namespace morvanta::library {

std::ostream& operator<<(std::ostream& out, const DownloadRequest& request) {
  return out << "DownloadRequest { ProfileId = " << request.profile_id << ", ServerId = " << request.server_id
             << ", ContentType = " << request.content_type << ", ContentId = " << request.content_id
             << ", Title = " << request.title << " }";
}

std::ostream& operator<<(std::ostream& out, const DownloadLimits& limits) {
  return out << "DownloadLimits { MaxTotalBytes = " << limits.max_total_bytes << ", AtOnce = " << limits.at_once
             << " }";
}

std::ostream& operator<<(std::ostream& out, const DownloadCandidate& candidate) {
  return out << "DownloadCandidate { Url = " << candidate.url << ", Extension = " << candidate.extension << " }";
}

}  // namespace morvanta::library
