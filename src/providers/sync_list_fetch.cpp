#include "providers/sync_list_fetch.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <stdexcept>

#include "host/cancellation.h"
#include "host/http_client_text.h"
#include "host/reply_limits.h"
#include "host/url.h"
#include "security/crypto.h"

namespace morvanta::providers {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;

bool IsUtf8Charset(std::string_view charset) {
  std::string lower(charset);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "utf-8" || lower == "utf8";
}

// True when the bytes start with a UTF-16 or UTF-32 byte-order mark.
bool WideByteOrderMark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
         bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4));
}

}  // namespace

std::string SyncListFetch::RequestAddress(std::string_view server_url, std::string_view username, std::string_view password,
                                          std::string_view action) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  std::string address(server_url);
  address += "/player_api.php?username=";
  address += host::PercentEncode(username);
  address += "&password=";
  address += host::PercentEncode(password);
  address += "&action=";
  address += host::PercentEncode(action);
  return address;
}

SyncFetchResult SyncListFetch::Fetch(std::string_view server_url, std::string_view username, std::string_view password,
                                     std::string_view action, std::stop_token stop, const SyncRawMark* before) const {
  SyncFetchResult result;
  try {
    host::HttpRequest request(RequestAddress(server_url, username, password, action));
    const std::size_t limit = host::MaxReplyBytes(host::ReplyKind::kList);
    request.max_body = limit;
    request.account_address = std::string(server_url);
    host::HttpResponse response = client_.Send(request, stop);
    if (!response.IsSuccess()) {
      result.cause = SyncFetchFailure::kRefused;
      result.status = response.status();
      return result;
    }
    // Room for the declared length and one read beyond it, so that a body of that length is
    // never moved to grow; a length past the limit reserves nothing (the read stops at the limit).
    PaddedBody body;
    if (const std::optional<int64_t> length = response.content_length();
        length && *length > 0 && static_cast<uint64_t>(*length) <= limit) {
      body.Reserve(static_cast<std::size_t>(*length) + kReadChunk);
    }
    security::Sha256Stream digest;  // of the body as it arrives
    while (true) {
      char* spare = body.Spare(kReadChunk);
      const std::size_t read = response.Read(std::span<char>(spare, kReadChunk), stop);
      if (read == 0) break;
      digest.Add(std::string_view(spare, read));
      body.Commit(read);
    }
    result.raw_hash = security::Hex(digest.Finish());
    if (before != nullptr && !before->raw_hash.empty() && before->raw_hash == result.raw_hash) {
      result.list = SyncList::Known(before->hash, before->count);
      result.cause = SyncFetchFailure::kNone;
      return result;
    }
    // Bodies in another declared charset, or in UTF-16/32, are decoded to UTF-8 first.
    const std::optional<std::string> content_type = response.content_type();
    const std::optional<std::string> charset = content_type ? host::CharsetOf(*content_type) : std::nullopt;
    if ((charset && !IsUtf8Charset(*charset)) || WideByteOrderMark(body.view())) {
      body = PaddedBody(host::DecodeBodyText(body.view(), content_type));
    }
    result.list = SyncList::Read(std::move(body));
    switch (result.list.form()) {
      case SyncListForm::kList:
      case SyncListForm::kOther:
        result.cause = SyncFetchFailure::kNone;
        break;
      case SyncListForm::kEmpty:
        result.cause = SyncFetchFailure::kEmpty;
        break;
      case SyncListForm::kGarbage:
        result.cause = SyncFetchFailure::kGarbage;
        break;
    }
    return result;
  } catch (const host::HttpError& error) {
    if (error.kind() == host::HttpFailure::TimedOut) {
      result.cause = SyncFetchFailure::kTimedOut;
      return result;
    }
    // A scheme other than http(s), also behind a redirect, is never fetched: unreachable.
    if (error.kind() == host::HttpFailure::Network || error.kind() == host::HttpFailure::UnsupportedScheme) {
      result.cause = SyncFetchFailure::kUnreachable;
      return result;
    }
    throw;
  } catch (const host::OperationCancelled&) {
    // The caller's cancellation is reported like a lost connection; callers check their token.
    result.cause = SyncFetchFailure::kUnreachable;
    return result;
  }
}

}  // namespace morvanta::providers
