#pragma once
// The JSON text writer of the API: compact (no white space between tokens), never throws, and
// writes strings in one of two escaping modes. Text that is not valid UTF-8 is written with each
// ill-formed sequence replaced by U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvanta::contract {

enum class JsonEscaping {
  // Quotation mark and reverse solidus escaped with a reverse solidus; control characters as
  // \n \r \t \b \f or \u00XX; everything else (letters outside ASCII, < > & ' + `) as it is.
  kMinimal,
  // In addition every character outside printable ASCII and each of " < > & ' + ` as \uXXXX
  // with upper-case hex digits (a supplementary character as its two surrogate escapes).
  kDefault,
};

class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonEscaping escaping) : out_(out), escaping_(escaping) {}

  void Null() { out_.append("null"); }
  void Bool(bool value) { out_.append(value ? "true" : "false"); }
  void Int(std::int64_t value);
  void UInt(std::uint64_t value);
  // Shortest text that reads back as the same double; integral values without ".0" (75), an
  // exponent form beyond 15 integer digits or below 1e-4 ("1E+15", "1E-05"). A value that is not
  // finite has no JSON form and is written as null.
  void Double(double value);
  void String(std::string_view text);
  // A property name followed by ":"; names of the contract need no escaping, others are escaped.
  void Name(std::string_view name);
  void BeginObject() { out_.push_back('{'); }
  void EndObject() { out_.push_back('}'); }
  void BeginArray() { out_.push_back('['); }
  void EndArray() { out_.push_back(']'); }
  void Comma() { out_.push_back(','); }

  // Writes a whole document node: members in the node's own (insertion) order. A node whose
  // type sorts its members cannot be written.
  void Node(const nlohmann::ordered_json& node);
  void Node(const nlohmann::json& node) = delete;

  std::string& Out() { return out_; }
  JsonEscaping Escaping() const { return escaping_; }

 private:
  std::string& out_;
  JsonEscaping escaping_;
};

}  // namespace morvanta::contract
