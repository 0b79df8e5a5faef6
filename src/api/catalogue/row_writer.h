#pragma once
// Catalogue list replies written straight from a statement's rows into the reply text, in one
// pass: no row document is built, so a list of a whole account costs about its reply text.
// Rows are written as the database's row objects are (members in column order, INTEGER as an
// integer, REAL as a number, TEXT as a string, BLOB as base64, NULL as null; of two columns with
// one name the later value wins), with the escaping of JsonResults and "application/json".
#include <cstdint>
#include <stop_token>
#include <string>

#include "contract/json_writer.h"
#include "data/database.h"
#include "host/http_message.h"

namespace morvanta::api::catalogue {

// One statement and its values "@p0", "@p1", … in order.
struct SqlQuery {
  std::string sql;
  data::DbArgs args;

  // Appends `value` and gives its parameter name ("@p<n>").
  std::string Add(data::DbValue value);
};

enum class RowShape {
  kPlain,    // the row as stored
  kChannel,  // "base_name" and "quality" computed from "name" (QualityGroups::Fill)
};

class RowWriter {
 public:
  // Status 200, "application/json": the rows of `query` as a JSON array.
  static host::Reply Array(data::Connection& connection, const SqlQuery& query, RowShape shape);
  static host::Reply Array(const data::Database& database, const SqlQuery& query, RowShape shape,
                           std::stop_token stop);

  // Status 200, "application/json": the first row of `query`, or {} when there is none.
  static host::Reply FirstOrEmpty(const data::Database& database, const SqlQuery& query, RowShape shape,
                                  std::stop_token stop);

  // Writes the statement's current row as one JSON object.
  static void WriteRow(const data::Statement& statement, RowShape shape, contract::JsonWriter& writer);
};

}  // namespace morvanta::api::catalogue
