#pragma once
// The outcome of every media operation: the libav return code, a failure kind callers act on
// (retry, give up, tell the user what is missing) and one line of detail for diagnostics.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvanta::media {

enum class FFmpegFailure : int32_t {
  None = 0,
  RuntimeMissing = 1,     // the FFmpeg libraries are not available
  SourceNotFound = 2,     // HTTP 404, no such file
  SourceUnreachable = 3,  // the source's server refused or failed
  SourceUnreadable = 4,   // reached, but its data cannot be used
  EndOfStream = 5,
  Again = 6,
  Timeout = 7,
  Canceled = 8,           // the interrupt callback fired or the run was stopped
  Unsupported = 9,        // a codec, format, filter, protocol or option is missing
  OutOfMemory = 10,
  StorageFull = 11,
  Other = 12,
};

struct FFmpegError {
  int32_t code = 0;  // the libav return code; 0 when the error did not come from libav
  FFmpegFailure failure = FFmpegFailure::None;
  std::string detail;  // "" for success
  bool about_subtitles = false;
  bool about_output_header = false;
  bool about_video_encoder = false;

  bool operator==(const FFmpegError&) const = default;

  // "playback.components_missing" for RuntimeMissing, else "".
  std::string FailureText() const;
  // True for SourceUnreachable and Timeout: trying the same source again may help.
  bool Retryable() const;
  bool Succeeded() const { return failure == FFmpegFailure::None; }

  // The one success value: code 0, None, empty detail, no flags.
  static const FFmpegError& Success();
  // Success for code >= 0; otherwise the classified error with the detail
  // "<what> failed: <Describe(code)> (<code>)".
  static FFmpegError From(int32_t code, std::string_view what);
  // A failure a run decides on itself (`code` may be 0 or the libav code that fits it best).
  static FFmpegError Decision(int32_t code, FFmpegFailure failure, std::string detail);
  // The libraries are not available: code 0, RuntimeMissing, `problem` as the detail.
  static FFmpegError RuntimeMissing(std::string problem);

  static FFmpegFailure Classify(int32_t code);
  // HTTP 400, 401, 403, other 4xx and 5xx answers (404 and 429 are not among them: see
  // SourceAccess::OpenInput for how a 429 is told apart).
  static bool IsHttpFailure(int32_t code);
  // libav's "not found" codes for codecs, formats, filters, protocols, streams and options,
  // plus its experimental and not-implemented codes.
  static bool IsMissingComponent(int32_t code);
  // libav's text for the code; "unknown error" when it has none or the libraries are not loaded.
  // AVERROR_HTTP_TOO_MANY_REQUESTS, which these libraries lack, is named all the same. Never loads
  // the libraries.
  static std::string Describe(int32_t code);
};

// Carries an FFmpegError through code that cannot return one; what() is the detail.
class FFmpegException : public std::runtime_error {
 public:
  explicit FFmpegException(FFmpegError error) : std::runtime_error(error.detail), error_(std::move(error)) {}
  const FFmpegError& Error() const { return error_; }

 private:
  FFmpegError error_;
};

class FFmpegResult {
 public:
  // Returns `code` when it is >= 0; throws FFmpegException(From(code, what)) otherwise.
  static int32_t Ensure(int32_t code, std::string_view what);
};

}  // namespace morvanta::media
