/*
 * Generates XMLTV guide text of a chosen size, in memory or straight to disk, and packs or reads
 * back file bytes. Both generators emit the header, the channel elements, the programmes channel
 * by channel and the footer through the same helpers, so equal arguments give equal uncompressed
 * text. The text depends on the arguments alone, with no clock or random source, so runs can be
 * compared. A file that can't be opened and a failed compression are reported as
 * std::runtime_error.
 */
#include "guide_files.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace morvanta::testing {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv generator-info-name=\"test\">\n";
constexpr std::string_view kFooter = "</tv>\n";

// Turns Unix seconds into an XMLTV time without the time zone database. 1709247600 becomes local
// 1709251200, which is day 19783 with 0 seconds left, and so "20240301000000 +0100". The local
// time must not be negative, because % would then give a negative time of day.
std::string Stamp(int64_t unix_seconds) {
  // Local time at +0100.
  const int64_t local = unix_seconds + 3600;
  const int64_t days = local / 86400;
  const int64_t rest = local % 86400;
  // Civil date from days since 1970-01-01.
  const int64_t z = days + 719468;
  // Days are counted from 1 March of year 0, so a leap day is the last day of its year. The
  // calendar repeats after 400 years, or 146097 days.
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is 0 for March up to 11 for February; five months in a row from March hold 153 days.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began the March before, so they need one more.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d +0100", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day), static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                static_cast<int>(rest % 60));
  return text;
}

std::string ChannelElement(int channel) {
  return "  <channel id=\"ch" + std::to_string(channel) + ".test\"><display-name>Channel " + std::to_string(channel) +
         "</display-name></channel>\n";
}

// Exactly one sink is in use, and a null gz_ means the plain one. The stream member makes the
// class non-copyable, so gz_ is closed once.
class GuideWriter {
 public:
  GuideWriter(const std::filesystem::path& path, bool gzip) {
    if (gzip) {
      gz_ = gzopen(path.c_str(), "wb6");
      if (gz_ == nullptr) throw std::runtime_error("cannot write " + path.string());
    } else {
      plain_.open(path, std::ios::binary | std::ios::trunc);
      if (!plain_) throw std::runtime_error("cannot write " + path.string());
    }
  }
  ~GuideWriter() {
    // gzclose writes out what is still buffered and the gzip trailer, so the file is complete only
    // once the writer is gone.
    if (gz_ != nullptr) gzclose(gz_);
  }
  void Write(std::string_view text) {
    written_ += static_cast<int64_t>(text.size());
    if (gz_ != nullptr) {
      gzwrite(gz_, text.data(), static_cast<unsigned>(text.size()));
    } else {
      plain_.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }
  int64_t written() const { return written_; }

 private:
  gzFile gz_ = nullptr;
  std::ofstream plain_;
  int64_t written_ = 0;
};

}  // namespace

std::string GzipBytes(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case lets a single deflate call with Z_FINISH reach Z_STREAM_END.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // Released before the result is checked, so the throw below leaks nothing; total_out stays
  // readable in the struct.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string GeneratedProgramme(int channel, int programme) {
  // Widened before multiplying, so a high programme number can't overflow int. Programme 3 starts
  // 10800 seconds in, at 03:00, and stops at 04:00, where programme 4 starts.
  const int64_t start = 1709247600 + int64_t{programme} * 3600;  // 2024-03-01 00:00 +0100
  std::string text = "  <programme start=\"" + Stamp(start) + "\" stop=\"" + Stamp(start + 3600) + "\" channel=\"ch" +
                     std::to_string(channel) + ".test\">\n    <title lang=\"en\">Programme " +
                     std::to_string(programme) + " of channel " + std::to_string(channel) +
                     "</title>\n    <desc lang=\"en\">A generated programme with a description of ordinary length, "
                     "about as long as the ones real guides carry for an evening film.</desc>\n"
                     "    <category lang=\"en\">Film</category>\n  </programme>\n";
  return text;
}

std::string GeneratedGuide(int channels, int programmes) {
  std::string text(kHeader);
  for (int channel = 0; channel < channels; ++channel) text += ChannelElement(channel);
  for (int channel = 0; channel < channels; ++channel) {
    for (int programme = 0; programme < programmes; ++programme) text += GeneratedProgramme(channel, programme);
  }
  text += kFooter;
  return text;
}

int64_t WriteGeneratedGuide(const std::filesystem::path& path, int channels, int programmes, bool gzip) {
  GuideWriter writer(path, gzip);
  writer.Write(kHeader);
  for (int channel = 0; channel < channels; ++channel) writer.Write(ChannelElement(channel));
  for (int channel = 0; channel < channels; ++channel) {
    for (int programme = 0; programme < programmes; ++programme) writer.Write(GeneratedProgramme(channel, programme));
  }
  writer.Write(kFooter);
  // The count is taken before the writer's destructor closes the file, which happens before the
  // caller gets control back.
  return writer.written();
}

}  // namespace morvanta::testing
