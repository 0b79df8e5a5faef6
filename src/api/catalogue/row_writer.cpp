/*
 * Steps through a query's rows once and appends each as a JSON object to the reply text. Both
 * Array forms and FirstOrEmpty end in WriteRows, which works out the columns to write at the first
 * row and reuses them for the rest. WriteRow serves callers that step a statement themselves, and
 * works the columns out anew on each call. For channels, the name is split and the two computed
 * members replace stored ones or follow them.
 */
#include "api/catalogue/row_writer.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/json_results.h"
#include "providers/quality_groups.h"
#include "security/base64.h"

namespace morvanta::api::catalogue {
namespace {

// The kind is asked for each value and not once per column, because SQLite lets the rows of one
// column hold different types.
void WriteColumn(const data::Statement& statement, int column, contract::JsonWriter& writer) {
  switch (statement.Kind(column)) {
    case data::ColumnKind::kInteger:
      writer.Int(statement.ColumnInt64(column));
      return;
    case data::ColumnKind::kReal:
      writer.Double(statement.ColumnDouble(column));
      return;
    case data::ColumnKind::kText:
      writer.String(statement.ColumnText(column));
      return;
    case data::ColumnKind::kBlob:
      writer.String(security::Base64::Encode(statement.ColumnBlob(column)));
      return;
    case data::ColumnKind::kNull:
      writer.Null();
      return;
  }
}

// The columns to write, in order: of two columns with one name only the later one, written at
// the place of the first (as a row object keeps it).
std::vector<int> WrittenColumns(const data::Statement& statement) {
  const int count = statement.ColumnCount();
  // For columns a, b, a the list grows to 0, 1 and then becomes 2, 1: the last value of a is
  // written where the first stood.
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(count));
  for (int column = 0; column < count; ++column) {
    bool replaced = false;
    for (auto& earlier : order) {
      if (statement.ColumnName(earlier) == statement.ColumnName(column)) {
        earlier = column;
        replaced = true;
        break;
      }
    }
    if (!replaced) order.push_back(column);
  }
  return order;
}

int ColumnNamed(const data::Statement& statement, std::string_view name) {
  // Searching from the end gives the later of two columns with one name, the same one that
  // WrittenColumns keeps.
  for (int column = statement.ColumnCount() - 1; column >= 0; --column) {
    if (statement.ColumnName(column) == name) return column;
  }
  return -1;
}

void WriteRowImpl(const data::Statement& statement, const std::vector<int>& columns, RowShape shape,
                  contract::JsonWriter& writer) {
  // Set only for channels, so testing `split` below also tests the shape.
  std::optional<providers::ChannelName> split;
  bool wrote_base = false;
  bool wrote_quality = false;
  if (shape == RowShape::kChannel) {
    const int name = ColumnNamed(statement, "name");
    std::optional<std::string_view> text;
    // Without a text name, Split still runs on an empty optional, so the row gets both computed
    // members all the same.
    if (name >= 0 && statement.Kind(name) == data::ColumnKind::kText) text = statement.ColumnText(name);
    split = providers::QualityGroups::Split(text);
  }
  // Reads `split` without a test; both calls stand behind one.
  auto write_quality = [&] {
    if (split->quality) writer.String(*split->quality);
    else writer.Null();
  };
  writer.BeginObject();
  bool first = true;
  for (const int column : columns) {
    if (!first) writer.Comma();
    first = false;
    const std::string_view name = statement.ColumnName(column);
    writer.Name(name);
    // A selected column of this name only sets the place: its stored value is dropped for the
    // computed one.
    if (split && name == "base_name") {
      writer.String(split->base_name);
      wrote_base = true;
    } else if (split && name == "quality") {
      write_quality();
      wrote_quality = true;
    } else {
      WriteColumn(statement, column, writer);
    }
  }
  // Members the query did not select go last. Selecting name and quality gives name, quality,
  // base_name.
  if (split && !wrote_base) {
    if (!first) writer.Comma();
    first = false;
    writer.Name("base_name");
    writer.String(split->base_name);
  }
  if (split && !wrote_quality) {
    if (!first) writer.Comma();
    writer.Name("quality");
    write_quality();
  }
  writer.EndObject();
}

host::Reply Written(std::string body) {
  return host::Reply::Text(200, std::move(body), std::string(contract::kJsonContentType));
}

}  // namespace

std::string SqlQuery::Add(data::DbValue value) {
  // The number is the value's place in `args`, so entries must not be removed or reordered once
  // their names are in the statement text.
  args.push_back(std::move(value));
  return "@p" + std::to_string(args.size() - 1);
}

namespace {

// Runs the query and writes its rows into a reply: every row as an array, or only the first.
host::Reply WriteRows(data::Connection& connection, const SqlQuery& query, RowShape shape, bool all) {
  auto statement = connection.Prepare(query.sql);
  statement.Bind(query.args);
  std::string body;
  contract::JsonWriter writer(body, contract::JsonEscaping::kDefault);
  if (all) writer.BeginArray();
  std::vector<int> columns;
  bool first = true;
  // `first` is tested before Step, so in single-row mode no second row is fetched.
  while ((all || first) && statement.Step()) {
    if (first) columns = WrittenColumns(statement);
    else writer.Comma();
    first = false;
    WriteRowImpl(statement, columns, shape, writer);
  }
  // In single-row mode nothing has been written when no row came, so the text can simply be
  // replaced; the array form gives [] by itself.
  if (all) writer.EndArray();
  else if (first) body = "{}";
  return Written(std::move(body));
}

}  // namespace

host::Reply RowWriter::Array(data::Connection& connection, const SqlQuery& query, RowShape shape) {
  return WriteRows(connection, query, shape, true);
}

host::Reply RowWriter::Array(const data::Database& database, const SqlQuery& query, RowShape shape,
                             std::stop_token stop) {
  auto connection = database.Open(stop);
  return WriteRows(connection, query, shape, true);
}

host::Reply RowWriter::FirstOrEmpty(const data::Database& database, const SqlQuery& query, RowShape shape,
                                    std::stop_token stop) {
  auto connection = database.Open(stop);
  return WriteRows(connection, query, shape, false);
}

void RowWriter::WriteRow(const data::Statement& statement, RowShape shape, contract::JsonWriter& writer) {
  WriteRowImpl(statement, WrittenColumns(statement), shape, writer);
}

}  // namespace morvanta::api::catalogue
