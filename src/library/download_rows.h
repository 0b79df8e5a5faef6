#pragma once
// Reading the queue's rows (internal to the download files).
#include <cstdint>
#include <string>
#include <string_view>

#include "data/database.h"
#include "providers/xtream_values.h"

namespace morvanta::library::download_rows {

// The fourteen columns of `downloads`, in table order.
inline constexpr const char* kColumns =
    "id, profile_id, server_id, content_type, content_id, title, state, file_path, size_bytes, total_bytes, "
    "duration_ms, message, created_at, finished_at";

// "SELECT <the fourteen columns> " followed by `rest` (" FROM downloads WHERE …").
inline std::string SelectColumns(std::string_view rest) {
  std::string sql;
  sql.reserve(16 + std::char_traits<char>::length(kColumns) + rest.size());
  sql.append("SELECT ").append(kColumns).append(rest);
  return sql;
}

// A whole number member; 0 when absent, null or not a number.
inline int64_t Int(const data::Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// A member as text (a string as it is, another value as its JSON text); "" when absent or null.
inline std::string Text(const data::Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end()) return {};
  return providers::XtreamValues::Text(&*it).value_or("");
}

}  // namespace morvanta::library::download_rows
