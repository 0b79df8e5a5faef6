#include "media/source_access.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "media/ffmpeg_log.h"
#include "media/ffmpeg_runtime.h"

namespace morvanta::media {
namespace {

using IoOpen = decltype(AVFormatContext::io_open);

// libav's own io_open, the same for every context it allocates.
std::atomic<IoOpen> g_default_io_open{nullptr};

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

struct PeerRule {
  std::shared_ptr<host::ProviderPeers> peers;
  std::string own_prefix;
  SourceAccess::RedirectFinder redirects;
};

std::mutex g_rule_mutex;
PeerRule g_rule;

PeerRule CurrentRule() {
  std::lock_guard lock(g_rule_mutex);
  return g_rule;
}

bool IsNetwork(std::string_view address) { return SourceKind::Network == SourceAccess::Classify(address); }

// Where `address` redirects to under `rule`; none for no redirect, no finder, or a failure.
std::optional<std::string> RedirectOf(const PeerRule& rule, const std::string& address) {
  if (!rule.redirects) return std::nullopt;
  try {
    return rule.redirects(address);
  } catch (...) {
    return std::nullopt;
  }
}

// One open by libav's own io_open with a copy of `options`, so that a later hop gets them all
// again; what the open left unused goes back into `options`.
int OpenOnce(const LibAv& av, IoOpen open, AVFormatContext* context, AVIOContext** pb, const std::string& url,
             int flags, AVDictionary** options, bool follow_redirects) {
  AVDictionary* attempt = nullptr;
  int result = *options != nullptr ? av.av_dict_copy(&attempt, *options, 0) : 0;
  if (result >= 0 && url.find("https:") != std::string::npos) result = av.av_dict_set(&attempt, "tls_verify", "1", 0);
  if (result >= 0 && !follow_redirects) result = av.av_dict_set(&attempt, "max_redirects", "0", 0);
  if (result >= 0) result = open(context, pb, url.c_str(), flags, &attempt);
  if (result >= 0) {
    av.av_dict_free(options);
    *options = attempt;
  } else if (attempt != nullptr) {
    av.av_dict_free(&attempt);
  }
  return result;
}

// Every open of a source, its own and nested ones: the context's protocol list is applied by
// libav's own io_open; this adds the certificate check to TLS addresses, which libav's demuxers
// do not pass on to the addresses they open themselves, holds http(s) opens to the peer rule, and
// follows their redirects itself, judging each hop before libav connects to it.
int OpenNested(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  const IoOpen open = g_default_io_open.load(std::memory_order_acquire);
  const LibAv* av = FFmpegRuntime::LoadedApi();
  if (open == nullptr || av == nullptr || url == nullptr) return AVERROR(EINVAL);
  AVDictionary* local = nullptr;
  AVDictionary** dictionary = options != nullptr ? options : &local;
  std::string address(url);
  int result = 0;
  if (!IsNetwork(address)) {
    result = OpenOnce(*av, open, context, pb, address, flags, dictionary, true);
  } else {
    const PeerRule rule = CurrentRule();
    // libav follows redirects only where nothing judges them.
    const bool follow = !rule.peers;
    const bool own = !rule.own_prefix.empty() && address.starts_with(rule.own_prefix);
    if (!SourceAccess::PeerAllowed(address)) result = AVERROR(ECONNREFUSED);
    for (int hop = 0; result >= 0; ++hop) {
      result = OpenOnce(*av, open, context, pb, address, flags, dictionary, follow);
      // A redirect libav was told not to follow ends the open as AVERROR(EIO).
      if (result != AVERROR(EIO) || follow || own || hop == SourceAccess::kMaxRedirects) break;
      auto next = RedirectOf(rule, address);
      if (!next) break;
      if (!IsNetwork(*next) || !SourceAccess::PeerAllowed(*next)) {
        result = AVERROR(ECONNREFUSED);
        break;
      }
      address = std::move(*next);
      result = 0;
    }
  }
  if (local != nullptr) av->av_dict_free(&local);
  return result;
}

}  // namespace

void SourceAccess::UsePeers(std::shared_ptr<host::ProviderPeers> peers, std::string own_prefix,
                           RedirectFinder redirects) {
  std::lock_guard lock(g_rule_mutex);
  g_rule = PeerRule{std::move(peers), std::move(own_prefix), std::move(redirects)};
}

bool SourceAccess::PeerAllowed(std::string_view address) {
  const PeerRule rule = CurrentRule();
  if (!rule.peers) return true;
  if (!rule.own_prefix.empty() && address.starts_with(rule.own_prefix)) return true;
  return rule.peers->AllowsAddress(address);
}

SourceKind SourceAccess::Classify(std::string_view address) {
  if (StartsWithIgnoreCase(address, "http://") || StartsWithIgnoreCase(address, "https://")) return SourceKind::Network;
  if (!address.empty() && address.front() == '/') return SourceKind::LocalFile;
  return SourceKind::Refused;
}

int SourceAccess::OpenInput(const LibAv& av, AVFormatContext** context, const std::string& address,
                            AVDictionary** options) {
  const SourceKind kind = Classify(address);
  int result = kind == SourceKind::Refused ? AVERROR_PROTOCOL_NOT_FOUND : 0;
  AVDictionary* local = nullptr;
  AVDictionary** dictionary = options != nullptr ? options : &local;
  if (result >= 0)
    result = av.av_dict_set(dictionary, "protocol_whitelist",
                            kind == SourceKind::Network ? kNetworkProtocols : kFileProtocols, 0);
  // For rtmp "timeout" means "listen for a caller"; only http(s) gets it.
  if (result >= 0 && kind != SourceKind::Network) result = av.av_dict_set(dictionary, "timeout", nullptr, 0);
  if (result < 0) {
    av.avformat_free_context(*context);
    *context = nullptr;
    if (local != nullptr) av.av_dict_free(&local);
    return result;
  }
  IoOpen expected = nullptr;
  g_default_io_open.compare_exchange_strong(expected, (*context)->io_open, std::memory_order_acq_rel);
  (*context)->io_open = &OpenNested;
  FFmpegLog::HttpErrorWatch watch;
  result = av.avformat_open_input(context, address.c_str(), nullptr, dictionary);
  if (local != nullptr) av.av_dict_free(&local);
  // A server asking us to slow down is no failure that an immediate retry would mend.
  if (result == AVERROR_HTTP_OTHER_4XX && watch.LastStatus() == 429) result = AVERROR_HTTP_TOO_MANY_REQUESTS;
  return result;
}

}  // namespace morvanta::media
