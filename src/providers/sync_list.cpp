#include "providers/sync_list.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <span>
#include <utility>

#include <simdjson.h>

#include "host/http_client_text.h"
#include "host/surrogate_escapes.h"
#include "security/crypto.h"

namespace morvanta::providers {

// ---- PaddedBody ----

PaddedBody::PaddedBody(std::string_view text) {
  Reserve(text.size());
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
}

PaddedBody::PaddedBody(PaddedBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PaddedBody& PaddedBody::operator=(PaddedBody&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PaddedBody::~PaddedBody() { std::free(data_); }

void PaddedBody::Reserve(std::size_t size) {
  if (data_ != nullptr && size <= capacity_) return;
  void* grown = std::realloc(data_, size + kPadding);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  // The padding is read by the JSON reader; keep it defined.
  std::memset(data_ + size, ' ', kPadding);
  capacity_ = size;
}

char* PaddedBody::Spare(std::size_t at_least) {
  if (capacity_ - size_ < at_least || data_ == nullptr) {
    Reserve(std::max(size_ + at_least, capacity_ + capacity_ / 2));
  }
  return data_ + size_;
}

// ---- canonical form and fingerprint ----

namespace {

constexpr int kMaxDepth = 64;  // as the provider API client

// Streams text into SHA-256 in large pieces.
class Fingerprint {
 public:
  Fingerprint() { pending_.reserve(kFlushAt + 4096); }

  std::string& buffer() { return pending_; }
  void MaybeFlush() {
    if (pending_.size() >= kFlushAt) Flush();
  }
  std::string HexPrefix16() {
    Flush();
    const std::array<std::uint8_t, 32> digest = digest_.Finish();
    return security::Hex(std::span<const std::uint8_t>(digest.data(), 8));
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  void Flush() {
    digest_.Add(pending_);
    pending_.clear();
  }
  security::Sha256Stream digest_;
  std::string pending_;
};

bool IsListBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-16 code units of a JSON string's raw inside (already checked) to `out`.
void Utf16Of(std::string_view raw, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      const char e = raw[i + 1];
      if (e == 'u') {
        char16_t unit = 0;
        for (int k = 0; k < 4; ++k) unit = static_cast<char16_t>(unit * 16 + HexValue(raw[i + 2 + k]));
        out.push_back(unit);
        i += 6;
        continue;
      }
      char16_t plain = static_cast<char16_t>(e);
      switch (e) {
        case 'b': plain = u'\b'; break;
        case 'f': plain = u'\f'; break;
        case 'n': plain = u'\n'; break;
        case 'r': plain = u'\r'; break;
        case 't': plain = u'\t'; break;
        default: break;
      }
      out.push_back(plain);
      i += 2;
      continue;
    }
    char32_t code = 0;
    std::size_t length = 1;
    if (c < 0x80) {
      code = c;
    } else if (c < 0xE0) {
      code = c & 0x1F, length = 2;
    } else if (c < 0xF0) {
      code = c & 0x0F, length = 3;
    } else {
      code = c & 0x07, length = 4;
    }
    for (std::size_t k = 1; k < length && i + k < raw.size(); ++k) code = (code << 6) | (raw[i + k] & 0x3F);
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
}

bool PlainAscii(std::string_view raw) {
  for (char c : raw) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Ordinal comparison of two member names given as the raw insides of JSON strings.
bool NameLess(std::string_view a, std::string_view b) {
  if (PlainAscii(a) && PlainAscii(b)) return a < b;
  thread_local std::u16string wide_a, wide_b;
  Utf16Of(a, wide_a);
  Utf16Of(b, wide_b);
  return wide_a < wide_b;
}

// A strict JSON reader (RFC 8259) that writes the canonical form of what it reads.
class Canonicalizer {
 public:
  // The scratch buffers are made once for every depth, so that references into them stay valid.
  Canonicalizer(const char* begin, const char* end)
      : at_(begin),
        end_(end),
        scratch_(kMaxDepth + 2),
        members_(kMaxDepth + 2),
        last_names_(kMaxDepth + 2),
        last_orders_(kMaxDepth + 2) {}

  const char* at() const { return at_; }
  void SkipBlanks() {
    while (at_ < end_ && IsListBlank(*at_)) ++at_;
  }
  bool AtEnd() const { return at_ >= end_; }
  char Peek() const { return at_ < end_ ? *at_ : '\0'; }
  void Advance() { ++at_; }

  // Reads one value at the current position (after blanks), appending its canonical form.
  bool Value(std::string& out, int depth) {
    SkipBlanks();
    if (at_ >= end_) return false;
    if (*at_ == '{') return Object(out, depth + 1);
    if (*at_ == '[') return Array(out, depth + 1);
    const char* start = at_;
    if (!Scalar()) return false;
    out.append(start, at_);
    return true;
  }

 private:
  struct Member {
    std::string_view name;  // raw inside of the quotes
    const char* raw_value;  // a scalar as written in the input, or null: the value is in the scratch
    std::size_t value_offset;
    std::size_t value_length;
    bool plain;  // ASCII without escapes: ordered by its bytes
  };

  // A string, number, true, false or null: its canonical form is its text in the input.
  bool Scalar() {
    switch (*at_) {
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  static bool Less(const Member& a, const Member& b) {
    if (a.plain && b.plain) return a.name < b.name;
    return NameLess(a.name, b.name);
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) return false;
    at_ += word.size();
    return true;
  }

  bool Number() {
    auto digit = [&] { return at_ < end_ && *at_ >= '0' && *at_ <= '9'; };
    if (at_ < end_ && *at_ == '-') ++at_;
    if (!digit()) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    if (at_ < end_ && *at_ == '.') {
      ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    return true;
  }

  // Moves past a string starting at the opening quote; checks escapes and control characters.
  // Plain runs are skipped eight bytes at a time.
  bool String() {
    ++at_;
    while (at_ < end_) {
      while (end_ - at_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at_, 8);
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t slash = word ^ (kOnes * '\\');
        // A byte of zero in quote or slash, or a byte below 0x20 in word, stops the skip.
        const std::uint64_t special =
            ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((word - kOnes * 0x20) & ~word);
        if ((special & kHighs) != 0) break;
        at_ += 8;
      }
      if (at_ >= end_) return false;
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end_ - at_ < 2) return false;
        const char e = at_[1];
        if (e == 'u') {
          if (end_ - at_ < 6) return false;
          for (int k = 2; k < 6; ++k) {
            if (HexValue(at_[k]) < 0) return false;
          }
          at_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
        at_ += 2;
        continue;
      }
      ++at_;
    }
    return false;
  }

  std::string& Scratch(int depth) { return scratch_[static_cast<std::size_t>(depth)]; }
  std::vector<Member>& Members(int depth) { return members_[static_cast<std::size_t>(depth)]; }

  bool Object(std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '{'
    std::string& values = Scratch(depth);
    std::vector<Member>& members = Members(depth);
    values.clear();
    members.clear();
    SkipBlanks();
    if (Peek() == '}') {
      ++at_;
      out.append("{}");
      return true;
    }
    while (true) {
      SkipBlanks();
      if (Peek() != '"') return false;
      const char* name_start = at_;
      if (!String()) return false;
      const std::string_view name(name_start + 1, static_cast<std::size_t>(at_ - name_start - 2));
      SkipBlanks();
      if (Peek() != ':') return false;
      ++at_;
      SkipBlanks();
      if (at_ >= end_) return false;
      if (*at_ == '{' || *at_ == '[') {
        const std::size_t offset = values.size();
        // Nested values use deeper scratch buffers, so `values` stays valid across this call.
        if (!Value(values, depth)) return false;
        members.push_back({name, nullptr, offset, values.size() - offset, PlainAscii(name)});
      } else {
        const char* start = at_;
        if (!Scalar()) return false;
        members.push_back({name, start, 0, static_cast<std::size_t>(at_ - start), PlainAscii(name)});
      }
      SkipBlanks();
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      if (Peek() == '}') {
        ++at_;
        break;
      }
      return false;
    }
    const std::vector<std::uint32_t>& order = OrderOf(members, depth);
    // {"name":value,...}: sized once, then filled.
    std::size_t total = 1 + members.size();
    for (const Member& member : members) total += member.name.size() + 3 + member.value_length;
    const std::size_t base = out.size();
    out.resize(base + total);
    char* cursor = out.data() + base;
    *cursor++ = '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Member& member = members[order[i]];
      if (i > 0) *cursor++ = ',';
      *cursor++ = '"';
      std::memcpy(cursor, member.name.data(), member.name.size());
      cursor += member.name.size();
      *cursor++ = '"';
      *cursor++ = ':';
      const char* value = member.raw_value != nullptr ? member.raw_value : values.data() + member.value_offset;
      std::memcpy(cursor, value, member.value_length);
      cursor += member.value_length;
    }
    *cursor++ = '}';
    return true;
  }

  // The members' positions in name order. The items of a list mostly name their members alike,
  // in the same order: an object whose names come as the last one's at its depth takes that
  // one's order; any other is sorted (insertion sort: stable, allocation-free and quick for the
  // few members of an item).
  const std::vector<std::uint32_t>& OrderOf(const std::vector<Member>& members, int depth) {
    std::vector<std::string_view>& names = last_names_[static_cast<std::size_t>(depth)];
    std::vector<std::uint32_t>& order = last_orders_[static_cast<std::size_t>(depth)];
    bool same = names.size() == members.size();
    for (std::size_t i = 0; same && i < members.size(); ++i) same = names[i] == members[i].name;
    if (same) return order;
    names.clear();
    order.clear();
    for (std::size_t i = 0; i < members.size(); ++i) {
      names.push_back(members[i].name);
      const std::uint32_t next = static_cast<std::uint32_t>(i);
      std::size_t j = i;
      order.push_back(next);
      while (j > 0 && Less(members[next], members[order[j - 1]])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = next;
    }
    return order;
  }

  bool Array(std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '['
    out.push_back('[');
    SkipBlanks();
    if (Peek() == ']') {
      ++at_;
      out.push_back(']');
      return true;
    }
    bool first = true;
    while (true) {
      if (!first) out.push_back(',');
      first = false;
      if (!Value(out, depth)) return false;
      SkipBlanks();
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      if (Peek() == ']') {
        ++at_;
        out.push_back(']');
        return true;
      }
      return false;
    }
  }

  const char* at_;
  const char* end_;
  std::vector<std::string> scratch_;
  std::vector<std::vector<Member>> members_;
  // Per depth, the member names of the last object read and their positions in name order.
  std::vector<std::vector<std::string_view>> last_names_;
  std::vector<std::vector<std::uint32_t>> last_orders_;
};

// Skips white space (the text rules' set) and byte-order marks at the start of `text`.
std::size_t LeadingJunk(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    const std::string_view trimmed = host::TrimWhiteSpace(rest);
    // TrimWhiteSpace trims both ends; only the front matters here.
    const std::size_t front = static_cast<std::size_t>(trimmed.data() - rest.data());
    rest.remove_prefix(trimmed.empty() ? rest.size() : front);
    if (rest.starts_with("\xEF\xBB\xBF")) {
      rest.remove_prefix(3);
      continue;
    }
    return text.size() - rest.size();
  }
}

}  // namespace

SyncList SyncList::Read(PaddedBody body) {
  SyncList list;
  // Bad UTF-8 is made good here, so that one stray byte in a title does not cost the whole list.
  if (!simdjson::validate_utf8(body.data(), body.size())) {
    body = PaddedBody(host::ToValidUtf8(body.view()));
  }
  // Likewise a lone surrogate escape, which the element reader would refuse with its whole item.
  host::RepairLoneSurrogateEscapes(std::span<char>(body.data(), body.size()));
  // The list starts after any leading white space and byte-order marks; nothing is moved.
  const std::size_t skipped = LeadingJunk(body.view());
  const std::string_view text = host::TrimWhiteSpace(body.view().substr(skipped));
  list.body_ = std::move(body);
  if (text.empty()) {
    list.form_ = SyncListForm::kEmpty;
    return list;
  }
  const char* begin = list.body_.data();
  const char* end = text.data() + text.size();
  Canonicalizer reader(text.data(), end);
  if (text.front() != '[') {
    std::string ignored;
    const bool valid = reader.Value(ignored, 0) && (reader.SkipBlanks(), reader.AtEnd());
    if (!valid) {
      list.form_ = SyncListForm::kGarbage;
    } else {
      list.form_ = ignored == "null" ? SyncListForm::kEmpty : SyncListForm::kOther;
    }
    return list;
  }

  // At most one element per two bytes: reserved (not yet touched) so the index never moves.
  const std::size_t most = text.size() / 2 + 1;
  list.steps_.reserve(most);
  list.checkpoint_starts_.reserve(most / kCheckpointEvery + 1);
  list.checkpoint_positions_.reserve(most / kCheckpointEvery + 1);
  Fingerprint fingerprint;
  std::string& out = fingerprint.buffer();
  out.append("v3:[");
  reader.Advance();
  reader.SkipBlanks();
  bool valid = true;
  if (reader.Peek() == ']') {
    reader.Advance();
  } else {
    while (true) {
      reader.SkipBlanks();
      const char* start = reader.at();
      if (list.count_ > 0) out.push_back(',');
      if (list.count_ == kMaxElements || !reader.Value(out, 1)) {
        valid = false;
        break;
      }
      list.AddElement(static_cast<std::size_t>(start - begin));
      list.last_end_ = static_cast<std::size_t>(reader.at() - begin);
      fingerprint.MaybeFlush();
      reader.SkipBlanks();
      if (reader.Peek() == ',') {
        reader.Advance();
        continue;
      }
      if (reader.Peek() == ']') {
        reader.Advance();
        break;
      }
      valid = false;
      break;
    }
  }
  reader.SkipBlanks();
  if (!valid || !reader.AtEnd()) {
    list.count_ = 0;
    list.steps_ = {};
    list.checkpoint_starts_ = {};
    list.checkpoint_positions_ = {};
    list.form_ = SyncListForm::kGarbage;
    return list;
  }
  out.push_back(']');
  list.hash_ = fingerprint.HexPrefix16();
  list.form_ = SyncListForm::kList;
  return list;
}

SyncList SyncList::Known(std::string hash, std::size_t count) {
  SyncList list;
  list.form_ = SyncListForm::kList;
  list.count_ = count;
  list.hash_ = std::move(hash);
  list.known_only_ = true;
  return list;
}

void SyncList::AddElement(std::size_t start) {
  std::size_t step = start - last_start_;
  do {
    const auto low = static_cast<std::uint8_t>(step & 0x7F);
    step >>= 7;
    steps_.push_back(step ? static_cast<std::uint8_t>(low | 0x80) : low);
  } while (step);
  if (count_ % kCheckpointEvery == 0) {
    checkpoint_starts_.push_back(start);
    checkpoint_positions_.push_back(static_cast<std::uint32_t>(steps_.size()));
  }
  last_start_ = start;
  ++count_;
}

namespace {

// The variable-length number at `position`, which is moved past it.
std::size_t ReadStep(const std::vector<std::uint8_t>& steps, std::size_t& position) {
  std::size_t step = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t byte = steps[position++];
    step |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return step;
  }
}

}  // namespace

// The start of element `index`; `position` is left after its step in steps_.
std::size_t SyncList::StartOf(std::size_t index, std::size_t& position) const {
  const std::size_t checkpoint = index / kCheckpointEvery;
  std::size_t start = checkpoint_starts_[checkpoint];
  position = checkpoint_positions_[checkpoint];
  for (std::size_t i = checkpoint * kCheckpointEvery; i < index; ++i) start += ReadStep(steps_, position);
  return start;
}

SyncList::ElementView SyncList::At(std::size_t index) const {
  if (index >= count_ || !holds_elements()) throw std::out_of_range("no element " + std::to_string(index) + " in the list");
  std::size_t position = 0;
  const std::size_t start = StartOf(index, position);
  std::size_t end = last_end_;
  if (index + 1 < count_) {
    // The element ends where the separator before the next one begins: the text between two
    // starts is the element, blanks, a comma and blanks, and no value ends in a blank or comma.
    // The next element's step follows this one's, checkpoint or not.
    end = start + ReadStep(steps_, position);
    const char* data = body_.data();
    while (end > start && IsListBlank(data[end - 1])) --end;
    if (end > start && data[end - 1] == ',') --end;
    while (end > start && IsListBlank(data[end - 1])) --end;
  }
  const char* at = body_.data() + start;
  return {std::string_view(at, end - start), body_.ReadableFrom(at), *at == '{'};
}

std::size_t SyncList::IndexBytes() const {
  return steps_.size() + checkpoint_starts_.size() * sizeof(std::uint64_t) +
         checkpoint_positions_.size() * sizeof(std::uint32_t);
}

std::optional<std::string> SyncList::Canonical(std::string_view json) {
  Canonicalizer reader(json.data(), json.data() + json.size());
  std::string out;
  if (!reader.Value(out, 0)) return std::nullopt;
  reader.SkipBlanks();
  if (!reader.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace morvanta::providers
