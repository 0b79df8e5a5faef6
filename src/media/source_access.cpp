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
};

std::mutex g_rule_mutex;
PeerRule g_rule;

PeerRule CurrentRule() {
  std::lock_guard lock(g_rule_mutex);
  return g_rule;
}

bool IsNetwork(std::string_view address) { return SourceAccess::Classify(address) == SourceKind::Network; }

// The address libav's HTTP layer finally read from (after redirects); none when it tells none.
std::optional<std::string> FinalLocation(const LibAv& av, AVIOContext* pb) {
  uint8_t* value = nullptr;
  if (pb == nullptr || av.av_opt_get(pb, "location", AV_OPT_SEARCH_CHILDREN, &value) < 0 || value == nullptr)
    return std::nullopt;
  std::string location(reinterpret_cast<const char*>(value));
  av.av_free(value);
  return location;
}

// Every open of a source, its own and nested ones: the context's protocol list is applied by
// libav's own io_open; this adds the certificate check to TLS addresses, which libav's demuxers
// do not pass on to the addresses they open themselves, and holds http(s) opens to the peer rule.
int OpenNested(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  const IoOpen open = g_default_io_open.load(std::memory_order_acquire);
  const LibAv* av = FFmpegRuntime::LoadedApi();
  if (open == nullptr || av == nullptr) return AVERROR(EINVAL);
  const std::string_view address = url != nullptr ? std::string_view(url) : std::string_view();
  const bool judged = IsNetwork(address);
  if (judged && !SourceAccess::PeerAllowed(address)) return AVERROR(ECONNREFUSED);
  AVDictionary* local = nullptr;
  AVDictionary** dictionary = options != nullptr ? options : &local;
  int result = 0;
  if (address.find("https:") != std::string_view::npos) result = av->av_dict_set(dictionary, "tls_verify", "1", 0);
  if (result >= 0) result = open(context, pb, url, flags, dictionary);
  if (local != nullptr) av->av_dict_free(&local);
  if (result >= 0 && judged) {
    const auto location = FinalLocation(*av, *pb);
    if (location && *location != address && (!IsNetwork(*location) || !SourceAccess::PeerAllowed(*location))) {
      av->avio_closep(pb);
      return AVERROR(ECONNREFUSED);
    }
  }
  return result;
}

}  // namespace

void SourceAccess::UsePeers(std::shared_ptr<host::ProviderPeers> peers, std::string own_prefix) {
  std::lock_guard lock(g_rule_mutex);
  g_rule = PeerRule{std::move(peers), std::move(own_prefix)};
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
