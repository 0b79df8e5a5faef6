/*
 * Undoes HTTP body codings in steps through a common interface, with zlib behind gzip and deflate
 * and the brotli library behind br. For picks the decoder from the header value, and the caller
 * then repeats Decode, which moves the input view past the consumed bytes and fills the output it
 * is given. Each decoder keeps its library's stream state between calls, so the pieces of one body
 * must go to the same object in order. Once the coded stream ends, further calls write nothing and
 * leave the input alone.
 */
#include "host/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "host/ascii_text.h"
#include "host/http_message.h"

namespace morvanta::host {
namespace {

// zlib counts bytes in uInt. Capping each step keeps the casts below from truncating a larger
// size; whatever exceeds the cap stays in the input view for the next call.
constexpr std::size_t kMaxStep = std::numeric_limits<uInt>::max();

// gzip (and zlib) streams; "deflate" bodies may also come as raw deflate data, which servers
// send by mistake: when the first bytes are no zlib header they are read as raw deflate.
class ZlibDecoder final : public BodyDecoder {
 public:
  // Adding 16 makes zlib expect a gzip wrapper, the plain value a zlib header, and the negative
  // one used in Decode raw data without either.
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) { Init(gzip ? 16 + MAX_WBITS : MAX_WBITS); }
  ~ZlibDecoder() override { inflateEnd(&stream_); }
  // The decoder owns the library's state, and a copy would release it a second time.
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  std::size_t Decode(std::string_view& input, std::span<char> output) override {
    if (finished_ || output.empty()) return 0;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(std::min(input.size(), kMaxStep));
    stream_.next_out = reinterpret_cast<Bytef*>(output.data());
    stream_.avail_out = static_cast<uInt>(std::min(output.size(), kMaxStep));
    const uInt offered = stream_.avail_in;
    int result = inflate(&stream_, Z_NO_FLUSH);
    // Falling back is allowed only before any output exists, since a later error means damaged
    // data. raw_ limits it to one switch, so a failure of the raw attempt reaches the throw below.
    if (result == Z_DATA_ERROR && !gzip_ && !raw_ && stream_.total_out == 0) {
      // No zlib header: start again on the same bytes as raw deflate data.
      inflateEnd(&stream_);
      raw_ = true;
      Init(-MAX_WBITS);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = offered;
      stream_.next_out = reinterpret_cast<Bytef*>(output.data());
      stream_.avail_out = static_cast<uInt>(std::min(output.size(), kMaxStep));
      result = inflate(&stream_, Z_NO_FLUSH);
    }
    const std::size_t written = static_cast<std::size_t>(reinterpret_cast<char*>(stream_.next_out) - output.data());
    // offered is what zlib was given and avail_in what it left, so 100 offered with 30 left
    // advances the view by 70.
    input.remove_prefix(offered - stream_.avail_in);
    if (result == Z_STREAM_END) {
      // Z_BUF_ERROR only means that no progress was possible with this input and room, so it
      // passes as a normal step.
      finished_ = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      throw BodyDecodingError(std::string("the body is not valid ") + (gzip_ ? "gzip" : "deflate") + " data");
    }
    return written;
  }
  bool finished() const override { return finished_; }

 private:
  void Init(int window_bits) {
    stream_ = {};
    if (inflateInit2(&stream_, window_bits) != Z_OK) throw std::bad_alloc();
  }
  z_stream stream_{};
  bool gzip_;
  bool raw_ = false;
  bool finished_ = false;
};

class BrotliDecoder final : public BodyDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::bad_alloc();
  }
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;

  std::size_t Decode(std::string_view& input, std::span<char> output) override {
    if (finished_ || output.empty()) return 0;
    std::size_t available_in = input.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
    std::size_t available_out = output.size();
    auto* next_out = reinterpret_cast<uint8_t*>(output.data());
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state_, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The library counts available_in and available_out down as it works, so both the consumed and
    // the written amounts are differences from the original sizes.
    input.remove_prefix(input.size() - available_in);
    if (result == BROTLI_DECODER_RESULT_ERROR) throw BodyDecodingError("the body is not valid br data");
    // Asking for more input or more room leaves finished_ false, so a body cut short never reports
    // itself as finished.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) finished_ = true;
    return output.size() - available_out;
  }
  bool finished() const override { return finished_; }

 private:
  BrotliDecoderState* state_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<BodyDecoder> BodyDecoder::For(std::string_view content_encoding) {
  const std::string_view coding = TrimAsciiWhiteSpace(content_encoding);
  // No decoder means there is nothing to undo.
  if (coding.empty() || EqualsIgnoreCase(coding, "identity")) return nullptr;
  if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) return std::make_unique<ZlibDecoder>(true);
  if (EqualsIgnoreCase(coding, "deflate")) return std::make_unique<ZlibDecoder>(false);
  if (EqualsIgnoreCase(coding, "br")) return std::make_unique<BrotliDecoder>();
  // The value is compared as a whole, so "gzip, br" matches no name above and ends here.
  throw BodyDecodingError("the body's coding \"" + std::string(coding) + "\" is not one this client reads");
}

}  // namespace morvanta::host
