#include "providers/m3u_playlist_fetcher.h"

#include "host/reply_limits.h"
#include "host/safe_url.h"
#include "providers/m3u_parser.h"

namespace morvanta::providers {

std::string HttpPlaylistFetcher::Fetch(std::string_view address, std::stop_token stop) {
  host::HttpRequest request{std::string(address)};
  request.max_body = host::MaxReplyBytes(host::ReplyKind::kList);
  request.account_address = std::string(address);  // the playlist's own address is the account's
  auto response = client_.Send(request, stop);
  const std::string bytes = response.ReadAll(stop);
  if (!response.IsSuccess())
    throw host::HttpError(host::HttpFailure::Status,
                          "The playlist at " + host::SafeUrl::ForLog(address) + " answered with status " +
                              std::to_string(response.status()),
                          response.status());
  return M3uParser::Decode(bytes);
}

}  // namespace morvanta::providers
