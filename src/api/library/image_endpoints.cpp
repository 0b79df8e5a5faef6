/*
 * Answers artwork requests from the image cache and reports the cache's size. GetImage first asks
 * the cache by address alone; only a rejected address is checked against the catalogue by
 * IsInCatalogue, and a match leads to one second lookup with the flag set. What the last lookup
 * says decides the reply.
 */
#include "api/library/image_endpoints.h"

#include "host/http_client_text.h"

namespace morvanta::api::library {
namespace {

using morvanta::library::ImageOutcome;

host::Reply Bare(int status) {
  auto reply = host::Reply::Status(status);
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace

bool ImageEndpoints::IsInCatalogue(const data::Database& db, const std::optional<std::string>& url,
                                   std::stop_token stop) {
  // A blank address is turned away before the query, so rows with an empty icon or cover cannot
  // match it. The query itself compares the address untrimmed.
  if (!url || host::TrimWhiteSpace(*url).empty()) return false;
  return db
      .QuerySingle("SELECT 1 AS found FROM channels WHERE stream_icon=@p0\n"
                   "UNION ALL SELECT 1 FROM movies WHERE stream_icon=@p0\n"
                   "UNION ALL SELECT 1 FROM series WHERE cover=@p0\n"
                   "LIMIT 1",
                   {*url}, stop)
      .has_value();
}

host::Reply ImageEndpoints::GetImage(morvanta::library::IImageCache& cache, const data::Database& db,
                                     const std::optional<std::string>& u, std::stop_token stop) {
  const std::string address = u.value_or("");
  auto lookup = cache.Get(address, stop);
  if (lookup.outcome == ImageOutcome::kRejected && IsInCatalogue(db, u, stop)) lookup = cache.Get(address, true, stop);
  if (lookup.outcome != ImageOutcome::kReady || !lookup.body) {
    // Still rejected after the catalogue check gives 400; any other outcome, or a ready one
    // without a body, gives 204.
    return Bare(lookup.outcome == ImageOutcome::kRejected ? 400 : 204);
  }
  host::Reply reply;
  reply.content_type = lookup.content_type.value_or("application/octet-stream");
  reply.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  reply.stream = std::move(lookup.body);
  return reply;
}

contract::ImageCacheStats ImageEndpoints::GetStats(morvanta::library::IImageCache& cache) {
  const auto stats = cache.Stats();
  return {stats.file_count, stats.total_bytes, stats.cap_bytes};
}

}  // namespace morvanta::api::library
