#pragma once
// Content codings of HTTP bodies (gzip, deflate, br) undone piece by piece: each call writes at
// most the room it is given, so a body that decodes to far more than it weighs never takes more
// memory than its reader asks for at a time.
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

namespace morvanta::host {

// A body that is not valid in its coding.
class BodyDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;

  // A decoder for a Content-Encoding value ("gzip", "x-gzip", "deflate", "br", any case, blanks
  // around); none for "identity" or an empty value. Throws BodyDecodingError for any other coding
  // or a list of several.
  static std::unique_ptr<BodyDecoder> For(std::string_view content_encoding);

  // Decodes from the front of `input` (which is advanced past what was used) into `output`;
  // returns the bytes written, 0 when it needs more input or the coded stream has ended. Throws
  // BodyDecodingError when the input is not valid in the coding.
  virtual std::size_t Decode(std::string_view& input, std::span<char> output) = 0;

  // The coded stream has ended; bytes after it are ignored.
  virtual bool finished() const = 0;
};

}  // namespace morvanta::host
