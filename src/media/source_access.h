#pragma once
// Which addresses libav may open, and with which protocols. Provider and playlist addresses are
// opened over http(s) only; a local file only when it is given as an absolute path (files the
// program itself named). Every other form ("file:" and "concat:" addresses, rtmp, udp, relative
// paths, ...) is refused before libav sees it. Every nested open of an opened source (variant
// playlists, segments, keys) keeps the same protocol list and checks TLS certificates.
#include <string>
#include <string_view>

#include "media/libav.h"

namespace morvanta::media {

enum class SourceKind { Refused, Network, LocalFile };

class SourceAccess {
 public:
  static constexpr const char* kNetworkProtocols = "http,https,tcp,tls,crypto";
  static constexpr const char* kFileProtocols = "file,crypto";

  // Network for "http://" and "https://" addresses, LocalFile for an absolute path, else Refused.
  static SourceKind Classify(std::string_view address);

  // avformat_open_input with the access rules applied: a refused address gives
  // AVERROR_PROTOCOL_NOT_FOUND without opening anything; otherwise the protocol list is set in
  // `options` (which may be null), the "timeout" option is dropped unless the address is http(s),
  // and nested opens go through a hook that inherits the list and sets "tls_verify". An HTTP 429
  // answer gives AVERROR_HTTP_TOO_MANY_REQUESTS, as newer libav does. Like avformat_open_input,
  // frees `*context` and sets it to null when it fails.
  static int OpenInput(const LibAv& av, AVFormatContext** context, const std::string& address,
                       AVDictionary** options);
};

}  // namespace morvanta::media
