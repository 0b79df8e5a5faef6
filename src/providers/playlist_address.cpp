/*
 * Copies an address piece by piece, replacing only the secrets: first the password before the
 * host, then password values in the query. Scheme, user name, host, path and fragment pass through
 * unchanged. Masking an already masked address gives the same text, since the placeholder is
 * replaced by itself.
 */
#include "providers/playlist_address.h"

#include "host/http_message.h"
#include "host/url.h"

namespace morvanta::providers {

namespace {

// The query `query` with the values of "password" items hidden.
std::string MaskedQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = query.find('&', start);
    const std::string_view item = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t equals = item.find('=');
    // The name is decoded only for the comparison, so Pass%77ord=x becomes Pass%77ord=***.
    // Splitting at the first '=' hides all of a value such as a=b.
    if (equals != std::string_view::npos && equals + 1 < item.size() &&
        host::EqualsIgnoreCase(host::PercentDecode(item.substr(0, equals), true), "password")) {
      out.append(item.substr(0, equals + 1));
      out.append(PlaylistAddress::kHidden);
    } else {
      out.append(item);
    }
    if (end == std::string_view::npos) break;
    out.push_back('&');
    // After a trailing '&' start equals the query's size, which substr accepts, giving a last
    // empty item.
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string PlaylistAddress::Masked(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  // The authority follows "://" and ends at the first "/", "?" or "#".
  std::size_t rest = 0;
  const std::size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos && address.find_first_of("/?#") > scheme_end) {
    const std::size_t authority = scheme_end + 3;
    std::size_t authority_end = address.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = address.size();
    const std::string_view host_part = address.substr(authority, authority_end - authority);
    // The last '@' ends the user information, so u:p@q@host becomes u:***@host and no part of the
    // password is left.
    const std::size_t at = host_part.rfind('@');
    out.append(address.substr(0, authority));
    if (at != std::string_view::npos) {
      const std::string_view user_info = host_part.substr(0, at);
      const std::size_t colon = user_info.find(':');
      if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
        out.append(user_info.substr(0, colon + 1));
        out.append(kHidden);
      } else {
        out.append(user_info);
      }
      out.append(host_part.substr(at));
    } else {
      out.append(host_part);
    }
    rest = authority_end;
  }
  const std::size_t question = address.find('?', rest);
  const std::size_t hash = address.find('#', rest);
  // A '?' after '#' is part of the fragment, so there is no query to mask.
  if (question == std::string_view::npos || (hash != std::string_view::npos && hash < question)) {
    out.append(address.substr(rest));
    return out;
  }
  out.append(address.substr(rest, question + 1 - rest));
  const std::size_t query_end = hash == std::string_view::npos ? address.size() : hash;
  out.append(MaskedQuery(address.substr(question + 1, query_end - question - 1)));
  out.append(address.substr(query_end));
  return out;
}

}  // namespace morvanta::providers
