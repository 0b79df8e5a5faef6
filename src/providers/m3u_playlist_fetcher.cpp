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
  if (!response.IsSuccess())
    throw host::HttpError(host::HttpFailure::Status,
                          "The playlist at " + host::SafeUrl::ForLog(address) + " answered with status " +
                              std::to_string(response.status()),
                          response.status());
  // The body is read as it arrives and only its entries' lines are kept, so memory follows what
  // the playlist lists rather than its length.
  M3uReader reader([&](std::span<char> buffer) { return response.Read(buffer, stop); }, kMaxLineBytes);
  std::string text = "#EXTM3U\n";
  try {
    while (reader.NextLines(text)) {
    }
  } catch (const M3uLineTooLong&) {
    throw host::HttpError(host::HttpFailure::Network, "A line of the playlist at " + host::SafeUrl::ForLog(address) +
                                                          " is longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }
  if (!reader.saw_marker()) text.clear();
  return text;
}

}  // namespace morvanta::providers
