#include "media/source_access.h"

#include <atomic>
#include <cctype>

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

// Every open of a source, its own and nested ones: the context's protocol list is applied by
// libav's own io_open; this adds the certificate check to TLS addresses, which libav's demuxers
// do not pass on to the addresses they open themselves.
int OpenNested(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  const IoOpen open = g_default_io_open.load(std::memory_order_acquire);
  const LibAv* av = FFmpegRuntime::LoadedApi();
  if (open == nullptr || av == nullptr) return AVERROR(EINVAL);
  AVDictionary* local = nullptr;
  AVDictionary** dictionary = options != nullptr ? options : &local;
  int result = 0;
  if (url != nullptr && std::string_view(url).find("https:") != std::string_view::npos)
    result = av->av_dict_set(dictionary, "tls_verify", "1", 0);
  if (result >= 0) result = open(context, pb, url, flags, dictionary);
  if (local != nullptr) av->av_dict_free(&local);
  return result;
}

}  // namespace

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
