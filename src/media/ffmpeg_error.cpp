/*
 * Maps libav return codes to the failure kinds callers act on, with a line of detail. From joins
 * Classify and Describe, and Ensure throws that result for code that cannot return an error.
 * Decision and RuntimeMissing skip the classification because their caller already knows the kind.
 * Building an error does not load the libraries, so a missing runtime can be reported the same
 * way.
 */
#include "media/ffmpeg_error.h"

#include <array>

#include "media/ffmpeg_runtime.h"
#include "media/libav.h"

namespace morvanta::media {

std::string FFmpegError::FailureText() const {
  return failure == FFmpegFailure::RuntimeMissing ? "playback.components_missing" : "";
}

bool FFmpegError::Retryable() const {
  // Again is not included: it does not count as a reason to try the source again.
  return failure == FFmpegFailure::SourceUnreachable || failure == FFmpegFailure::Timeout;
}

const FFmpegError& FFmpegError::Success() {
  static const FFmpegError success{};
  return success;
}

FFmpegError FFmpegError::From(int32_t code, std::string_view what) {
  // Non-negative results such as byte counts are not kept: the returned success has code 0.
  if (code >= 0) return Success();
  FFmpegError error;
  error.code = code;
  error.failure = Classify(code);
  // For AVERROR(ENOMEM) from "av_packet_alloc" the detail starts with "av_packet_alloc failed: "
  // and ends with "(-12)".
  error.detail = std::string(what) + " failed: " + Describe(code) + " (" + std::to_string(code) + ")";
  return error;
}

FFmpegError FFmpegError::Decision(int32_t code, FFmpegFailure failure, std::string detail) {
  FFmpegError error;
  // Code and kind are stored as given and need not agree with what Classify would say.
  error.code = code;
  error.failure = failure;
  error.detail = std::move(detail);
  return error;
}

FFmpegError FFmpegError::RuntimeMissing(std::string problem) {
  FFmpegError error;
  error.failure = FFmpegFailure::RuntimeMissing;
  error.detail = std::move(problem);
  return error;
}

bool FFmpegError::IsHttpFailure(int32_t code) {
  return code == AVERROR_HTTP_BAD_REQUEST || code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN ||
         code == AVERROR_HTTP_OTHER_4XX || code == AVERROR_HTTP_SERVER_ERROR;
}

bool FFmpegError::IsMissingComponent(int32_t code) {
  constexpr std::array kMissing = {AVERROR_DECODER_NOT_FOUND, AVERROR_ENCODER_NOT_FOUND,  AVERROR_DEMUXER_NOT_FOUND,
                                   AVERROR_MUXER_NOT_FOUND,   AVERROR_FILTER_NOT_FOUND,   AVERROR_BSF_NOT_FOUND,
                                   AVERROR_PROTOCOL_NOT_FOUND, AVERROR_STREAM_NOT_FOUND,  AVERROR_OPTION_NOT_FOUND,
                                   AVERROR_EXPERIMENTAL,      AVERROR_PATCHWELCOME};
  for (int missing : kMissing)
    if (code == missing) return true;
  return false;
}

FFmpegFailure FFmpegError::Classify(int32_t code) {
  // libav's own tagged codes are compared first, by name; what remains is treated as a negated
  // system error number.
  if (code >= 0) return FFmpegFailure::None;
  if (code == AVERROR_EOF) return FFmpegFailure::EndOfStream;
  if (code == AVERROR_EXIT) return FFmpegFailure::Canceled;
  if (code == AVERROR_INVALIDDATA || code == AVERROR_INPUT_CHANGED) return FFmpegFailure::SourceUnreadable;
  if (code == AVERROR_HTTP_NOT_FOUND) return FFmpegFailure::SourceNotFound;
  if (IsHttpFailure(code)) return FFmpegFailure::SourceUnreachable;
  if (IsMissingComponent(code)) return FFmpegFailure::Unsupported;
  // Plain error numbers, with the values they have on the three desktop systems.
  const int64_t number = -static_cast<int64_t>(code);
  // The numbers of all three systems share one table, so a code is classified alike wherever it
  // runs: -60, -110 and -138 each become Timeout, which is retryable. The negation was done in 64
  // bits because the lowest int32_t has no positive counterpart.
  switch (number) {
    case 2: return FFmpegFailure::SourceNotFound;
    case 12: return FFmpegFailure::OutOfMemory;
    case 11: case 35: return FFmpegFailure::Again;
    case 60: case 110: case 138: return FFmpegFailure::Timeout;
    case 61: case 107: case 111: case 113: case 118: case 123: return FFmpegFailure::SourceUnreachable;
    case 28: return FFmpegFailure::StorageFull;
    case 13: case 5: return FFmpegFailure::SourceUnreadable;
    default: return FFmpegFailure::Other;
  }
}

std::string FFmpegError::Describe(int32_t code) {
  // LoadedApi gives null while the libraries are not loaded, and the text then falls back to a
  // fixed one.
  const LibAv* av = FFmpegRuntime::LoadedApi();
  if (av == nullptr) return "unknown error";
  std::array<char, 64> buffer{};
  // av_strerror returns a negative value when it has no description, even though it may still
  // write a generic text into the buffer, so the result is tested and not just the text.
  if (av->av_strerror(code, buffer.data(), buffer.size()) < 0 || buffer[0] == '\0') {
    // A code these libraries do not have, given for the answers they fold into another one.
    if (code == AVERROR_HTTP_TOO_MANY_REQUESTS) return "Server returned 429 Too Many Requests";
    return "unknown error";
  }
  buffer.back() = '\0';
  return std::string(buffer.data());
}

int32_t FFmpegResult::Ensure(int32_t code, std::string_view what) {
  // The throw carries the full FFmpegError, so a catcher can still act on the failure kind; a
  // non-negative code goes back unchanged for use in an expression.
  if (code < 0) throw FFmpegException(FFmpegError::From(code, what));
  return code;
}

}  // namespace morvanta::media
