#pragma once
// "/api/images": posters, covers and logos served from the local image cache by their source
// address, and "/api/image-cache/stats". The plain lookup takes the allow-listed artwork hosts;
// an address stored in the catalogue as a logo, poster or cover is looked up again as catalogued.
// Refusals are bare statuses with "Cache-Control: no-store".
#include <optional>
#include <stop_token>
#include <string>

#include "contract/profile_records.h"
#include "data/database.h"
#include "host/http_message.h"
#include "library/image_cache.h"

namespace morvanta::api::library {

class ImageEndpoints {
 public:
  // 200 with the picture and the one-year immutable header; 400 for a refused address, 204 for
  // a picture that cannot be had now.
  static host::Reply GetImage(morvanta::library::IImageCache& cache, const data::Database& db,
                              const std::optional<std::string>& u, std::stop_token stop);
  static contract::ImageCacheStats GetStats(morvanta::library::IImageCache& cache);

  // Whether `url` is stored exactly as a channel logo, a film poster or a series cover.
  static bool IsInCatalogue(const data::Database& db, const std::optional<std::string>& url, std::stop_token stop);
};

}  // namespace morvanta::api::library
