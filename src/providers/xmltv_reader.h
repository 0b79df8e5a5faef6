#pragma once
// Reads the programmes of an XMLTV guide as a stream, at constant memory whatever the file's size.
//
// The file may be plain or gzip-compressed (recognised by its first two bytes, inflated as it is
// read). Its text encoding is the document's own (byte-order mark or declaration, UTF-8 by default).
// The reader never fetches anything and never expands entities: a document type declaration is
// passed over, and a reference to an entity that only such a declaration defines is an XML error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/epg_file.h"
#include "providers/epg_programme.h"

namespace morvanta::providers {

class EpgParser {
 public:
  // Opens the reader over `file` (the first bytes are read to tell gzip from plain text).
  explicit EpgParser(EpgFile file);
  ~EpgParser();
  EpgParser(const EpgParser&) = delete;
  EpgParser& operator=(const EpgParser&) = delete;

  // The programmes of `file` in document order, read lazily; the file is closed when the
  // sequence is released.
  static EpgProgrammeSequence Parse(EpgFile file);

  // Fills `next` with the following "programme" element (at any depth) and returns true; false at
  // the end of the document, and also, quietly and for good, at the first XML error, entity
  // reference or damaged compressed data. Every programme whose end tag came before the damage is
  // returned first; one that the damage cuts into is not. A failure to read the file itself throws.
  bool ReadNext(EpgProgramme& next);

  // Unix seconds of an XMLTV time "yyyyMMddHHmmss" with an optional offset ("+0100", "-0530")
  // after it: exactly 14 leading digits (after Unicode white space) read as a UTC date and time,
  // minus the offset. 0 for absent or blank text, any other digit count, or an invalid date or time.
  static int64_t ParseTimestamp(std::optional<std::string_view> text);

  // Seconds of an offset "+HHMM" or "-HHMM" (Unicode white space around it ignored, characters
  // after the fifth ignored); 0 when it is shorter, has no sign or its digits do not read.
  static int64_t OffsetSeconds(std::string_view text);

  // `text` without surrounding Unicode white space; "" when absent.
  static std::string Clean(std::optional<std::string_view> text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvanta::providers
