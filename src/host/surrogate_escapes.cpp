#include "host/surrogate_escapes.h"

namespace morvanta::host {
namespace {

// The code unit of the "\uXXXX" escape at `at`; -1 when there is none there.
long EscapedUnit(std::string_view json, std::size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = json[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHigh(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Calls on_lone(position) for each lone surrogate escape. Every backslash starts an escape, so
// an escaped backslash followed by "u" is never taken for one.
template <class OnLone>
std::size_t Scan(std::string_view json, OnLone on_lone) {
  std::size_t found = 0;
  for (std::size_t i = json.find('\\'); i != std::string_view::npos && i + 1 < json.size(); i = json.find('\\', i)) {
    const long unit = EscapedUnit(json, i);
    if (unit < 0) {
      i += 2;
      continue;
    }
    if (IsHigh(unit) && IsLow(EscapedUnit(json, i + 6))) {
      i += 12;
      continue;
    }
    if (IsHigh(unit) || IsLow(unit)) {
      on_lone(i);
      ++found;
    }
    i += 6;
  }
  return found;
}

}  // namespace

std::size_t CountLoneSurrogateEscapes(std::string_view json) {
  return Scan(json, [](std::size_t) {});
}

std::size_t RepairLoneSurrogateEscapes(std::span<char> json) {
  return Scan(std::string_view(json.data(), json.size()), [&](std::size_t at) {
    json[at + 2] = 'f';
    json[at + 3] = 'f';
    json[at + 4] = 'f';
    json[at + 5] = 'd';
  });
}

}  // namespace morvanta::host
