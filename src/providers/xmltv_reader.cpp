#include "providers/xmltv_reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "host/http_client_text.h"

namespace morvanta::providers {
namespace {

constexpr std::size_t kRawChunk = 64 * 1024;

// No network, no entity substitution, no DTD loading or defaults; messages are not printed.
constexpr int kReaderOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT | XML_PARSE_NOBLANKS;

void InitLibXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void IgnoreXmlError(void*, xmlErrorPtr) {}

struct ReaderDeleter {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int TwoDigits(std::string_view text, std::size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsName(const xmlChar* name, const char* expected) {
  return name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), expected) == 0;
}

}  // namespace

// The input side: the file, inflated when it is gzip, handed to libxml2 through its I/O callback.
// A failure to read the file is kept and thrown again on the caller's side of the reader.
struct EpgParser::State {
  explicit State(EpgFile input) : file(std::move(input)), raw(kRawChunk) {}
  ~State() {
    reader.reset();
    if (inflating) inflateEnd(&zstream);
  }

  EpgFile file;
  std::vector<char> raw;
  std::size_t raw_begin = 0;
  std::size_t raw_end = 0;
  bool raw_eof = false;

  bool gzip = false;
  bool inflating = false;
  bool inflate_done = false;
  z_stream zstream{};

  std::exception_ptr failure;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader;
  bool finished = false;

  // Refills the raw buffer when it is empty; false at the end of the file.
  bool FillRaw() {
    if (raw_begin < raw_end) return true;
    if (raw_eof) return false;
    raw_begin = 0;
    raw_end = file.Read(std::span<char>(raw.data(), raw.size()));
    if (raw_end == 0) raw_eof = true;
    return raw_end > 0;
  }

  // Reads until at least two bytes are buffered (or the file ends) and tells gzip from plain.
  void Sniff() {
    while (!raw_eof && raw_end < 2) {
      std::size_t got = file.Read(std::span<char>(raw.data() + raw_end, raw.size() - raw_end));
      if (got == 0) raw_eof = true;
      raw_end += got;
    }
    gzip = raw_end >= 2 && static_cast<unsigned char>(raw[0]) == 0x1F && static_cast<unsigned char>(raw[1]) == 0x8B;
    if (gzip) {
      // 16 + window bits: a gzip wrapper, checked by its trailer.
      if (inflateInit2(&zstream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
      inflating = true;
    }
  }

  int ReadPlain(char* buffer, int length) {
    if (!FillRaw()) return 0;
    std::size_t count = std::min(static_cast<std::size_t>(length), raw_end - raw_begin);
    std::memcpy(buffer, raw.data() + raw_begin, count);
    raw_begin += count;
    return static_cast<int>(count);
  }

  // Inflated bytes; 0 at the end of the data (a cut-off stream ends where it breaks off) and
  // -1 for damaged data.
  int ReadGzip(char* buffer, int length) {
    zstream.next_out = reinterpret_cast<Bytef*>(buffer);
    zstream.avail_out = static_cast<uInt>(length);
    while (zstream.avail_out == static_cast<uInt>(length) && !inflate_done) {
      if (!FillRaw()) break;
      zstream.next_in = reinterpret_cast<Bytef*>(raw.data() + raw_begin);
      zstream.avail_in = static_cast<uInt>(raw_end - raw_begin);
      int result = inflate(&zstream, Z_NO_FLUSH);
      raw_begin = raw_end - zstream.avail_in;
      if (result == Z_STREAM_END) {
        // Concatenated gzip members continue the same text; anything else after a member ends it.
        if (FillRaw() && raw_end - raw_begin >= 1 && static_cast<unsigned char>(raw[raw_begin]) == 0x1F) {
          inflateReset(&zstream);
        } else {
          inflate_done = true;
        }
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        return -1;
      }
    }
    return length - static_cast<int>(zstream.avail_out);
  }

  static int ReadCallback(void* context, char* buffer, int length) {
    auto* state = static_cast<State*>(context);
    try {
      return state->gzip ? state->ReadGzip(buffer, length) : state->ReadPlain(buffer, length);
    } catch (...) {
      state->failure = std::current_exception();
      return -1;
    }
  }

  void RethrowFailure() {
    if (failure) {
      finished = true;
      std::rethrow_exception(std::exchange(failure, nullptr));
    }
  }
};

EpgParser::EpgParser(EpgFile file) : state_(std::make_unique<State>(std::move(file))) {
  InitLibXml();
  state_->Sniff();
  state_->reader.reset(xmlReaderForIO(&State::ReadCallback, nullptr, state_.get(), nullptr, nullptr, kReaderOptions));
  state_->RethrowFailure();
  if (!state_->reader) {
    state_->finished = true;
    return;
  }
  xmlTextReaderSetStructuredErrorHandler(state_->reader.get(), &IgnoreXmlError, nullptr);
}

EpgParser::~EpgParser() = default;

EpgProgrammeSequence EpgParser::Parse(EpgFile file) {
  auto parser = std::make_shared<EpgParser>(std::move(file));
  return [parser](EpgProgramme& next) { return parser->ReadNext(next); };
}

int EpgParser::Advance() {
  State& state = *state_;
  if (state.finished) return XML_READER_TYPE_NONE;
  const int result = xmlTextReaderRead(state.reader.get());
  state.RethrowFailure();
  const int type = result == 1 ? xmlTextReaderNodeType(state.reader.get()) : XML_READER_TYPE_NONE;
  // Entities are never expanded: a reference to one ends the reading like any XML error.
  if (type == XML_READER_TYPE_NONE || type == XML_READER_TYPE_ENTITY_REFERENCE) {
    state.finished = true;
    return XML_READER_TYPE_NONE;
  }
  return type;
}

bool EpgParser::ReadNext(EpgProgramme& next) {
  xmlTextReaderPtr reader = state_->reader.get();
  for (int type = Advance(); type != XML_READER_TYPE_NONE; type = Advance()) {
    if (type == XML_READER_TYPE_ELEMENT && IsName(xmlTextReaderConstName(reader), "programme")) {
      if (ReadProgramme(next)) return true;
    }
  }
  return false;
}

namespace {

// The value of an attribute (in `scratch` when it has to be joined); none when it holds an
// entity reference.
std::optional<std::string_view> AttributeValue(const xmlAttr* attribute, std::string& scratch) {
  const xmlNode* child = attribute->children;
  if (child == nullptr) return std::string_view();
  if (child->next == nullptr && child->type == XML_TEXT_NODE) {
    return child->content != nullptr ? std::string_view(reinterpret_cast<const char*>(child->content))
                                     : std::string_view();
  }
  scratch.clear();
  for (; child != nullptr; child = child->next) {
    if (child->type != XML_TEXT_NODE) return std::nullopt;
    if (child->content != nullptr) scratch += reinterpret_cast<const char*>(child->content);
  }
  return std::string_view(scratch);
}

// Trims surrounding white space in place.
void CleanInPlace(std::string& text) {
  if (text.empty()) return;
  const unsigned char first = static_cast<unsigned char>(text.front());
  const unsigned char last = static_cast<unsigned char>(text.back());
  if (first < 0x80 && !IsAsciiBlank(text.front()) && last < 0x80 && !IsAsciiBlank(text.back())) return;
  text = EpgParser::Clean(text);
}

}  // namespace

bool EpgParser::ReadProgramme(EpgProgramme& next) {
  xmlTextReaderPtr reader = state_->reader.get();
  next.channel_id.clear();
  next.title.clear();
  next.description.clear();
  next.category.clear();

  std::optional<std::string_view> start;
  std::optional<std::string_view> stop;
  std::string start_scratch;
  std::string stop_scratch;
  bool has_channel = false;
  const xmlNode* node = xmlTextReaderCurrentNode(reader);
  for (const xmlAttr* attribute = node != nullptr ? node->properties : nullptr; attribute != nullptr;
       attribute = attribute->next) {
    if (attribute->ns != nullptr) continue;  // a prefixed attribute is another name
    std::optional<std::string_view> value;
    if (IsName(attribute->name, "channel") && !has_channel) {
      value = AttributeValue(attribute, next.channel_id);
      if (value && value->data() != next.channel_id.data()) next.channel_id.assign(*value);
      has_channel = true;
    } else if (IsName(attribute->name, "start") && !start) {
      value = start = AttributeValue(attribute, start_scratch);
    } else if (IsName(attribute->name, "stop") && !stop) {
      value = stop = AttributeValue(attribute, stop_scratch);
    } else {
      continue;
    }
    if (!value) {
      state_->finished = true;
      return false;
    }
  }
  next.start_time = ParseTimestamp(start);
  next.end_time = ParseTimestamp(stop);

  bool has_title = false;
  bool has_description = false;
  bool has_category = false;
  if (!xmlTextReaderIsEmptyElement(reader)) {
    const int depth = xmlTextReaderDepth(reader);
    for (;;) {
      const int type = Advance();
      if (type == XML_READER_TYPE_NONE) return false;
      if (type != XML_READER_TYPE_ELEMENT && type != XML_READER_TYPE_END_ELEMENT) continue;
      const int at = xmlTextReaderDepth(reader);
      if (type == XML_READER_TYPE_END_ELEMENT) {
        if (at == depth) break;
        continue;
      }
      if (at != depth + 1) continue;
      const xmlChar* name = xmlTextReaderConstName(reader);
      std::string* target = nullptr;
      bool* seen = nullptr;
      if (IsName(name, "title")) {
        target = &next.title;
        seen = &has_title;
      } else if (IsName(name, "desc")) {
        target = &next.description;
        seen = &has_description;
      } else if (IsName(name, "category")) {
        target = &next.category;
        seen = &has_category;
      }
      if (target == nullptr || *seen) continue;
      *seen = true;
      if (!ReadText(*target)) return false;
    }
  }
  CleanInPlace(next.title);
  CleanInPlace(next.description);
  CleanInPlace(next.category);
  return true;
}

bool EpgParser::ReadText(std::string& out) {
  xmlTextReaderPtr reader = state_->reader.get();
  out.clear();
  if (xmlTextReaderIsEmptyElement(reader)) return true;
  const int depth = xmlTextReaderDepth(reader);
  for (;;) {
    const int type = Advance();
    if (type == XML_READER_TYPE_NONE) return false;
    if (type == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(reader) == depth) return true;
    if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
      if (const xmlChar* text = xmlTextReaderConstValue(reader)) out += reinterpret_cast<const char*>(text);
    } else if (type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
      // Blank text between elements counts only where xml:space="preserve" asks for it.
      const xmlNode* node = xmlTextReaderCurrentNode(reader);
      if (node != nullptr && node->parent != nullptr && xmlNodeGetSpacePreserve(node->parent) == 1) {
        if (const xmlChar* text = xmlTextReaderConstValue(reader)) out += reinterpret_cast<const char*>(text);
      }
    }
  }
}

int64_t EpgParser::ParseTimestamp(std::optional<std::string_view> text) {
  if (!text) return 0;
  const std::string_view trimmed = host::TrimWhiteSpace(*text);
  std::size_t digits = 0;
  while (digits < trimmed.size() && IsAsciiDigit(trimmed[digits])) ++digits;
  if (digits != 14) return 0;
  const int year = TwoDigits(trimmed, 0) * 100 + TwoDigits(trimmed, 2);
  const int month = TwoDigits(trimmed, 4);
  const int day = TwoDigits(trimmed, 6);
  const int hour = TwoDigits(trimmed, 8);
  const int minute = TwoDigits(trimmed, 10);
  const int second = TwoDigits(trimmed, 12);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return 0;
  }
  const int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                          hour * 3600 + minute * 60 + second;
  return seconds - OffsetSeconds(trimmed.substr(14));
}

int64_t EpgParser::OffsetSeconds(std::string_view text) {
  const std::string_view trimmed = host::TrimWhiteSpace(text);
  if (trimmed.size() < 5 || (trimmed[0] != '+' && trimmed[0] != '-')) return 0;
  for (std::size_t i = 1; i < 5; ++i) {
    if (!IsAsciiDigit(trimmed[i])) return 0;
  }
  const int64_t seconds = TwoDigits(trimmed, 1) * 3600 + TwoDigits(trimmed, 3) * 60;
  return trimmed[0] == '-' ? -seconds : seconds;
}

std::string EpgParser::Clean(std::optional<std::string_view> text) {
  if (!text) return {};
  std::string_view value = *text;
  // Fast path: nothing to trim at either end.
  if (value.empty() || (static_cast<unsigned char>(value.front()) < 0x80 && !IsAsciiBlank(value.front()) &&
                        static_cast<unsigned char>(value.back()) < 0x80 && !IsAsciiBlank(value.back()))) {
    return std::string(value);
  }
  return std::string(host::TrimWhiteSpace(value));
}

}  // namespace morvanta::providers
