#pragma once
// Reading the rows that the library jobs hand back (downloads, recordings): their ids, texts
// and the parental judgement of the item they hold, and the address of a playback session.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "contract/json_record.h"
#include "data/database.h"

namespace morvanta::api::library {

class LibraryRows {
 public:
  using Json = contract::Json;

  // A number read with JsonNumbers (a JSON number or numeric text), truncated toward zero; 0 for
  // what holds no number, is not finite or lies outside the 64-bit range.
  static std::int64_t Id(const Json* value);
  // The member `name` of an object; nullptr when absent or when `object` is not an object.
  static const Json* Member(const Json& object, std::string_view name);
  // A string's text, any other value's JSON text without double quotes at either end; the
  // empty text for an absent or null member.
  static std::string Text(const Json& object, std::string_view name);

  // Whether the active profile's rules forbid playing the item the row holds ("content_type",
  // "content_id", "server_id"). Every row is judged, whatever its ids: a row naming nothing in
  // the catalogue is allowed by the rules themselves.
  static bool RefusedByProfile(const data::Database& db, const Json& row, std::stop_token stop);

  // "http://127.0.0.1:{port}/hls/{session}/{playlist}".
  static std::string SessionAddress(int port, std::string_view session_id, std::string_view playlist);
};

}  // namespace morvanta::api::library
