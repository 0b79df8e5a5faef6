/*
 * Carries out the provider exchanges for playlists, segments and the HLS question, and turns their
 * failures into outcomes. Each exchange runs inside Guarded, which asks IsTransportFailure whether
 * an exception becomes a logged result or travels on to the caller. LoadPlaylist goes through
 * request, status, body and rewriting in that order and stops at the first that fails. OpenSegment
 * leaves the body unread and hands the open response over. No state is kept between calls.
 */
#include "live/live_proxy.h"

#include <ios>
#include <system_error>

#include "contract/unicode_text.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "host/safe_url.h"

namespace morvanta::live {
namespace {

using contract::UnicodeText;
using host::LogLine;
using host::SafeUrl;

// The exception's text may quote an address, so it goes through ScrubText before it can reach a
// log line.
std::string Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return SafeUrl::ScrubText(e.what());
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `step`; a transport failure is reported through `on_failure` (which gives the value to
// return), anything else propagates.
template <typename Step, typename OnFailure>
auto Guarded(const std::stop_token& stop, Step&& step, OnFailure&& on_failure) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    auto failure = std::current_exception();
    if (!LiveProxy::IsTransportFailure(failure, stop)) throw;
    return on_failure(Describe(failure));
  }
}

PlaylistOutcome Failed(std::string_view key) { return {502, std::string(key), std::nullopt}; }

}  // namespace

bool LiveProxy::IsTransportFailure(const std::exception_ptr& failure, const std::stop_token& stop) {
  try {
    std::rethrow_exception(failure);
  } catch (const host::HttpError&) {
    return true;
  } catch (const host::OperationCancelled&) {
    // The same exception has two meanings: with `stop` requested the caller gave up and must see
    // it, otherwise a time budget ran out and the provider was too slow.
    return !stop.stop_requested();
  } catch (const std::ios_base::failure&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

PlaylistOutcome LiveProxy::LoadPlaylist(ILiveUpstream& upstream, std::string_view address, const AddressMapper& mapper,
                                        std::stop_token stop) {
  const std::string logged = SafeUrl::ForLog(address);
  auto response = Guarded(
      stop, [&] { return upstream.Get(address, kPlaylistBudget, stop); },
      [&](const std::string& m) -> std::unique_ptr<IUpstreamResponse> {
        LogLine("[live] playlist " + logged + " failed: " + m);
        return nullptr;
      });
  if (!response) return Failed(kChannelUnreachable);
  if (response->StatusCode() != 200) {
    LogLine("[live] playlist " + logged + " refused with status " + std::to_string(response->StatusCode()));
    response.reset();
    return Failed(kChannelNotBroadcasting);
  }
  auto body = Guarded(
      stop, [&] { return std::optional<UpstreamText>(response->ReadText(kMaxPlaylistBytes, stop)); },
      [&](const std::string& m) -> std::optional<UpstreamText> {
        LogLine("[live] playlist " + logged + " was cut short: " + m);
        return std::nullopt;
      });
  // Copied, because FinalUrl returns a reference into the response, which the next line destroys.
  // Relative entries are resolved against this address, which after a redirect differs from the
  // one asked for.
  const std::string base = response->FinalUrl();
  response.reset();
  if (!body) return Failed(kChannelUnreachable);
  // The marker may stand anywhere in the text, so leading blanks or a byte order mark do no harm.
  // A body of exactly 8388608 bytes is still accepted; one byte more counts as cut.
  if (body->cut || body->text.find("#EXTM3U") == std::string::npos) {
    LogLine("[live] playlist " + logged + " was not a playlist: " + (body->cut ? "more than " : "") +
            std::to_string(body->cut ? kMaxPlaylistBytes : body->bytes) + " bytes from " + SafeUrl::ForLog(base) +
            ", starting " + Preview(body->text));
    return Failed(kAddressUnexpected);
  }
  // Outside Guarded on purpose of the contract: an exception from the mapper reaches the caller
  // instead of passing for a provider failure.
  auto rewritten = PlaylistRewriter::Rewrite(body->text, base, mapper);
  if (!rewritten) {
    LogLine("[live] playlist " + logged + " was not rewritten: it would have been longer than " +
            std::to_string(PlaylistRewriter::kMaxRewrittenBytes) + " bytes");
    return Failed(kAddressUnexpected);
  }
  return {200, std::nullopt, std::move(*rewritten)};
}

HlsAnswer LiveProxy::AnswersPlaylist(ILiveUpstream& upstream, std::string_view address, std::stop_token stop) {
  // Request and body share one guard, so a connection lost halfway through the body gives Unknown
  // rather than No, which LiveHlsMemory would otherwise remember.
  return Guarded(
      stop,
      [&] {
        auto response = upstream.Get(address, kQuestionBudget, stop);
        if (response->StatusCode() != 200) return HlsAnswer::Refused;
        const UpstreamText body = response->ReadText(kMaxPlaylistBytes, stop);
        return !body.cut && body.text.find("#EXTM3U") != std::string::npos ? HlsAnswer::Yes : HlsAnswer::No;
      },
      [&](const std::string& m) {
        LogLine("[live] " + SafeUrl::ForLog(address) + " could not be asked about HLS: " + m);
        return HlsAnswer::Unknown;
      });
}

SegmentOutcome LiveProxy::OpenSegment(ILiveUpstream& upstream, std::string_view address, std::stop_token stop) {
  auto response = Guarded(
      stop, [&] { return upstream.GetStreamed(address, kSegmentBudget, stop); },
      [&](const std::string& m) -> std::unique_ptr<IUpstreamResponse> {
        LogLine("[live] segment failed: " + m);
        return nullptr;
      });
  if (!response) return {502, std::string(kStreamCut), nullptr};
  // Only 200 passes; even another success status such as 206 ends as a cut stream.
  if (response->StatusCode() == 200) return {200, std::nullopt, std::move(response)};
  const int status = response->StatusCode();
  response.reset();
  LogLine("[live] segment refused with status " + std::to_string(status));
  return {502, std::string(kStreamCut), nullptr};
}

// Works in two passes: "<p>Not  found</p>" first becomes " Not  found ", then "Not found" in
// quotes. A "<" with no later ">" and the pair "<>" are kept as they are.
std::string LiveProxy::Preview(std::string_view text) {
  // Markup tags ("<" then at least one character other than ">" then ">") become one blank.
  std::string untagged;
  untagged.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] != '>') {
      const auto close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        untagged.push_back(' ');
        i = close;
        continue;
      }
    }
    untagged.push_back(text[i]);
  }
  // Runs of white space become one blank; the ends are trimmed; at most 300 characters stay.
  constexpr std::size_t kMaxCharacters = 300;
  std::string out;
  std::size_t characters = 0;
  bool pending_blank = false;
  bool longer = false;
  for (std::size_t offset = 0; offset < untagged.size();) {
    // The loop has no step of its own; NextCodePoint moves `offset` past the character it reads.
    const char32_t c = UnicodeText::NextCodePoint(untagged, offset);
    if (UnicodeText::IsWhiteSpace(c)) {
      // A blank is only noted here and written before the next visible character, which drops
      // leading and trailing ones.
      pending_blank = !out.empty();
      continue;
    }
    const std::size_t needed = pending_blank ? 2 : 1;
    // With 299 characters written and a blank pending, the next character would make 301, so the
    // blank alone fills place 300 and the text is marked as cut.
    if (characters + needed > kMaxCharacters) {
      if (pending_blank && characters < kMaxCharacters) out.push_back(' ');
      longer = true;
      break;
    }
    if (pending_blank) out.push_back(' ');
    characters += needed;
    pending_blank = false;
    UnicodeText::AppendUtf8(out, c);
  }
  return "\"" + out + (longer ? "\xE2\x80\xA6\"" : "\"");
}

}  // namespace morvanta::live
