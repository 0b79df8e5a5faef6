#include "providers/xmltv_reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "host/http_client_text.h"
#include "host/reply_limits.h"

namespace morvanta::providers {
namespace {

constexpr std::size_t kRawChunk = 64 * 1024;
// Bytes handed to the XML parser at a time: the programmes finished within them are yielded before
// the parser is given more, and at most a chunk's worth of them waits in memory.
constexpr std::size_t kFeedChunk = 4 * 1024;

// No network, no DTD loading or entity substitution (neither is asked for), messages not printed.
constexpr int kParserOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void InitLibXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

struct ParserDeleter {
  void operator()(xmlParserCtxtPtr context) const {
    // The parser may have made a document of its own for declarations it met; nothing else
    // frees it.
    if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
    xmlFreeParserCtxt(context);
  }
};

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The white space of XML itself: what a text made only of it consists of.
bool IsXmlBlank(xmlChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// Trims surrounding white space in place.
void CleanInPlace(std::string& text) {
  if (text.empty()) return;
  const unsigned char first = static_cast<unsigned char>(text.front());
  const unsigned char last = static_cast<unsigned char>(text.back());
  if (first < 0x80 && !IsAsciiBlank(text.front()) && last < 0x80 && !IsAsciiBlank(text.back())) return;
  text = EpgParser::Clean(text);
}

}  // namespace

// The parser is libxml2's push parser with callbacks of our own: the file's bytes are handed to it
// a small chunk at a time, and each programme is complete (and queued) as soon as its end tag has
// been parsed, before anything after it is. An XML error stops the queueing for good; programmes
// queued before it are still handed out.
struct EpgParser::State {
  explicit State(EpgFile input) : file(std::move(input)), raw(kRawChunk), feed(kFeedChunk) {}
  ~State() {
    parser.reset();
    if (inflating) inflateEnd(&zstream);
  }

  // ---- input: the file, inflated when it is gzip ----
  EpgFile file;
  std::vector<char> raw;
  std::size_t raw_begin = 0;
  std::size_t raw_end = 0;
  bool raw_eof = false;

  bool gzip = false;
  bool inflating = false;
  bool inflate_done = false;
  z_stream zstream{};
  std::size_t inflated = 0;  // bytes of text inflated so far
  const std::size_t max_inflated = host::MaxReplyBytes(host::ReplyKind::kList);

  std::vector<char> feed;
  std::unique_ptr<xmlParserCtxt, ParserDeleter> parser;
  // No more input goes to the parser: the document ended, broke off or was found damaged.
  bool finished = false;

  // ---- what the callbacks build ----
  // Programmes finished and not yet handed out are queue[head, count); queue[count] is the one being
  // read. Slots are reused, so their strings keep their storage.
  std::vector<EpgProgramme> queue;
  std::size_t head = 0;
  std::size_t count = 0;
  // Set by the first XML error or entity reference: nothing is queued after it.
  bool stopped = false;

  int depth = 0;                       // of the element being read; the root element is 1
  std::vector<bool> preserve{false};   // xml:space="preserve" in force, per depth
  int programme_depth = 0;             // 0 outside a programme
  bool has_title = false;
  bool has_description = false;
  bool has_category = false;
  // The text being gathered in the programme being read; none outside title, desc and category.
  std::string EpgProgramme::*text = nullptr;
  int text_depth = 0;
  // Character data since the last markup: a run made only of blanks waits in `blanks` and counts
  // only where xml:space="preserve" applies; once it holds anything else it goes straight to `text`.
  bool run_has_content = false;
  std::string blanks;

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

  std::size_t ReadPlain(char* buffer, std::size_t length) {
    if (!FillRaw()) return 0;
    std::size_t taken = std::min(length, raw_end - raw_begin);
    std::memcpy(buffer, raw.data() + raw_begin, taken);
    raw_begin += taken;
    return taken;
  }

  // Inflated bytes; 0 at the end of the data (a cut-off stream ends where it breaks off); none for
  // damaged data.
  std::optional<std::size_t> ReadGzip(char* buffer, std::size_t length) {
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
        return std::nullopt;
      }
    }
    return length - zstream.avail_out;
  }

  // Hands the parser its next chunk of text, or tells it the text has ended. Damaged compressed
  // data ends the input where the damage starts, and so does compressed data that inflates past
  // the longest guide file.
  void Feed() {
    const std::optional<std::size_t> got = gzip ? ReadGzip(feed.data(), feed.size()) : ReadPlain(feed.data(), feed.size());
    if (!got || (gzip && (inflated += *got) > max_inflated)) {
      finished = true;
      return;
    }
    xmlParseChunk(parser.get(), feed.data(), static_cast<int>(*got), *got == 0 ? 1 : 0);
    if (*got == 0 || stopped) finished = true;
  }

  // ---- the callbacks ----
  static State& Of(void* context) { return *static_cast<State*>(context); }

  std::string& Text() { return queue[count].*text; }

  // Ends the run of character data at a piece of markup.
  void EndRun() {
    if (text != nullptr && !run_has_content && !blanks.empty() && preserve.back()) Text().append(blanks);
    blanks.clear();
    run_has_content = false;
  }

  void AddText(const xmlChar* characters, int length) {
    const auto* data = reinterpret_cast<const char*>(characters);
    if (run_has_content) {
      Text().append(data, static_cast<std::size_t>(length));
      return;
    }
    if (std::all_of(characters, characters + length, IsXmlBlank)) {
      blanks.append(data, static_cast<std::size_t>(length));
      return;
    }
    Text().append(blanks).append(data, static_cast<std::size_t>(length));
    blanks.clear();
    run_has_content = true;
  }

  // An attribute value as the parser passes it: in a value that held a reference, a "&" stands as
  // "&#38;"; anything else after a "&" is an entity reference. False for such a reference.
  static bool AttributeValue(const xmlChar* begin, const xmlChar* end, std::string& out) {
    const std::string_view value(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    out.clear();
    std::size_t from = 0;
    for (std::size_t amp = value.find('&'); amp != std::string_view::npos; amp = value.find('&', from)) {
      if (value.substr(amp, 5) != "&#38;") return false;
      out.append(value.substr(from, amp - from)).push_back('&');
      from = amp + 5;
    }
    out.append(value.substr(from));
    return true;
  }

  void StartProgramme(int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    if (count == queue.size()) queue.emplace_back();
    EpgProgramme& programme = queue[count];
    programme.channel_id.clear();
    programme.title.clear();
    programme.description.clear();
    programme.category.clear();
    std::optional<std::string> start;
    std::optional<std::string> stop;
    bool has_channel = false;
    // Attributes that only a document type declaration supplies are not the element's own.
    for (int i = 0; i < nb_attributes - nb_defaulted; ++i) {
      const xmlChar** attribute = attributes + 5 * i;  // name, prefix, namespace, value, value end
      if (attribute[1] != nullptr) continue;          // a prefixed attribute is another name
      std::string* target = nullptr;
      if (IsName(attribute[0], "channel") && !has_channel) {
        target = &programme.channel_id;
        has_channel = true;
      } else if (IsName(attribute[0], "start") && !start) {
        target = &start.emplace();
      } else if (IsName(attribute[0], "stop") && !stop) {
        target = &stop.emplace();
      } else {
        continue;
      }
      if (!AttributeValue(attribute[3], attribute[4], *target)) {
        stopped = true;
        return;
      }
    }
    programme.start_time = ParseTimestamp(start);
    programme.end_time = ParseTimestamp(stop);
    programme_depth = depth;
    has_title = has_description = has_category = false;
  }

  static void OnStartElement(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar*, int,
                             const xmlChar**, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    State& state = Of(context);
    if (state.stopped) return;
    state.EndRun();
    ++state.depth;
    bool preserve = state.preserve.back();
    for (int i = 0; i < nb_attributes; ++i) {
      const xmlChar** attribute = attributes + 5 * i;
      if (IsName(attribute[1], "xml") && IsName(attribute[0], "space")) {
        const std::string_view value(reinterpret_cast<const char*>(attribute[3]),
                                     static_cast<std::size_t>(attribute[4] - attribute[3]));
        if (value == "preserve") preserve = true;
        else if (value == "default") preserve = false;
      }
    }
    state.preserve.push_back(preserve);
    if (prefix != nullptr) return;  // a prefixed element is another name
    if (state.programme_depth == 0) {
      if (IsName(name, "programme")) state.StartProgramme(nb_attributes, nb_defaulted, attributes);
      return;
    }
    // Inside a programme: the first title, desc and category one level below it give its texts.
    if (state.text != nullptr || state.depth != state.programme_depth + 1) return;
    if (IsName(name, "title") && !state.has_title) {
      state.has_title = true;
      state.text = &EpgProgramme::title;
    } else if (IsName(name, "desc") && !state.has_description) {
      state.has_description = true;
      state.text = &EpgProgramme::description;
    } else if (IsName(name, "category") && !state.has_category) {
      state.has_category = true;
      state.text = &EpgProgramme::category;
    } else {
      return;
    }
    state.text_depth = state.depth;
  }

  static void OnEndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    State& state = Of(context);
    if (state.stopped) return;
    state.EndRun();
    if (state.text != nullptr && state.depth == state.text_depth) state.text = nullptr;
    if (state.depth == state.programme_depth) {
      EpgProgramme& programme = state.queue[state.count];
      CleanInPlace(programme.title);
      CleanInPlace(programme.description);
      CleanInPlace(programme.category);
      ++state.count;
      state.programme_depth = 0;
    }
    --state.depth;
    state.preserve.pop_back();
  }

  static void OnCharacters(void* context, const xmlChar* characters, int length) {
    State& state = Of(context);
    if (state.text == nullptr || state.stopped) return;
    state.AddText(characters, length);
  }

  static void OnCdata(void* context, const xmlChar* characters, int length) {
    State& state = Of(context);
    if (state.text == nullptr || state.stopped) return;
    state.EndRun();
    state.Text().append(reinterpret_cast<const char*>(characters), static_cast<std::size_t>(length));
  }

  // Comments and processing instructions end a run of character data.
  static void OnComment(void* context, const xmlChar*) { Of(context).EndRun(); }
  static void OnProcessingInstruction(void* context, const xmlChar*, const xmlChar*) { Of(context).EndRun(); }

  // Entities are never expanded: a reference to one ends the reading like an XML error.
  static void OnReference(void* context, const xmlChar*) { Of(context).stopped = true; }

  // Messages are not printed. Errors end the reading; warnings and namespace errors (a prefix
  // nobody declared) do not.
  static void OnError(void* context, xmlErrorPtr error) {
    if (error != nullptr && error->level >= XML_ERR_ERROR && error->domain != XML_FROM_NAMESPACE) {
      Of(context).stopped = true;
    }
  }

  static xmlSAXHandler Handler() {
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = &OnStartElement;
    handler.endElementNs = &OnEndElement;
    handler.characters = &OnCharacters;
    // The same callback: blanks are told apart here, not by the parser.
    handler.ignorableWhitespace = &OnCharacters;
    handler.cdataBlock = &OnCdata;
    handler.comment = &OnComment;
    handler.processingInstruction = &OnProcessingInstruction;
    handler.reference = &OnReference;
    handler.serror = &OnError;
    return handler;
  }
};

EpgParser::EpgParser(EpgFile file) : state_(std::make_unique<State>(std::move(file))) {
  InitLibXml();
  state_->Sniff();
  static xmlSAXHandler handler = State::Handler();
  // The encoding is told from the first bytes fed (byte-order mark or declaration, else UTF-8).
  state_->parser.reset(xmlCreatePushParserCtxt(&handler, state_.get(), nullptr, 0, nullptr));
  if (!state_->parser) throw std::bad_alloc();
  xmlCtxtUseOptions(state_->parser.get(), kParserOptions);
}

EpgParser::~EpgParser() = default;

EpgProgrammeSequence EpgParser::Parse(EpgFile file) {
  auto parser = std::make_shared<EpgParser>(std::move(file));
  return [parser](EpgProgramme& next) { return parser->ReadNext(next); };
}

bool EpgParser::ReadNext(EpgProgramme& next) {
  State& state = *state_;
  while (state.head == state.count) {
    // Everything queued was handed out: the slots are free again. A programme still being read
    // moves to the first.
    if (state.programme_depth != 0 && state.count != 0) std::swap(state.queue[0], state.queue[state.count]);
    state.head = state.count = 0;
    if (state.finished) return false;
    state.Feed();
  }
  std::swap(next, state.queue[state.head++]);
  return true;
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
