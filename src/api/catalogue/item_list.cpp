/*
 * Builds one SELECT over a film or series table from optional filters and writes the resulting
 * page as a JSON array. Column and table names come from the fixed ItemTable texts, while request
 * values go through SqlQuery::Add and appear in the statement as parameters. Clauses are appended
 * in SQL order: filters first, then ordering, then limit and offset.
 */
#include "api/catalogue/item_list.h"

#include "api/catalogue/row_writer.h"
#include "providers/catalogue_filters.h"

namespace morvanta::api::catalogue {

// UNION drops duplicates, so an item both filed under the category and linked to it appears once.
// The parameter names are inserted twice each, which lets both halves share one bound value.
std::string ItemList::CategoryMatch(const ItemTable& table, std::string_view server_parameter,
                                    std::string_view category_parameter) {
  const std::string s(server_parameter);
  const std::string k(category_parameter);
  const std::string id(table.id_column);
  return " AND " + id + " IN (SELECT " + id + " FROM " + std::string(table.table) + " WHERE server_id = " + s +
         " AND category_id = " + k + " UNION SELECT content_id FROM content_categories WHERE server_id = " + s +
         " AND content_type = '" + std::string(table.link_type) + "' AND cat_id = " + k + ")";
}

std::string ItemList::Order(const ItemTable& table, const std::optional<std::string>& sort) {
  // An absent `sort` equals none of these texts and falls through to the name order. The request's
  // text is only compared, never copied into the SQL.
  if (sort == "added") return std::string(table.changed_column) + " DESC, name";
  if (sort == "rating") return "rating DESC, name";
  return "name";
}

host::Reply ItemList::Reply(const ItemTable& table, const data::Database& db, std::int64_t server_id,
                            const std::optional<std::string>& category_id, std::optional<bool> safe_mode,
                            std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                            const std::optional<std::string>& sort, std::optional<std::int64_t> added_since,
                            std::stop_token stop) {
  auto connection = db.Open(stop);
  SqlQuery q;
  // The returned parameter text is kept because the category clause needs the same server value
  // again.
  const std::string server = q.Add(server_id);
  // An empty category means no category filter. The unary plus used with a category leaves the
  // comparison's result unchanged.
  const bool by_category = category_id && !category_id->empty();
  // With a category the category's own rows drive the statement, not the whole list order.
  q.sql = "SELECT * FROM " + std::string(table.table) + " WHERE " + (by_category ? "+server_id = " : "server_id = ") + server;
  if (by_category) q.sql += CategoryMatch(table, server, q.Add(*category_id));
  if (safe_mode.value_or(true)) {
    // The exclusion receives q.args itself, so the values it needs join the same argument list as
    // the rest.
    q.sql += providers::CatalogueFilters::AdultExclusion(connection, server_id, table.link_type, "category_id",
                                                         table.id_column, q.args);
  }
  if (added_since && *added_since > 0) q.sql += " AND " + std::string(table.changed_column) + " >= " + q.Add(*added_since);
  q.sql += " ORDER BY " + Order(table, sort);
  // A limit of 0 or below falls back to 200 and does not mean "no rows".
  q.sql += " LIMIT " + q.Add(limit && *limit > 0 ? *limit : 200);
  q.sql += " OFFSET " + q.Add(offset && *offset > 0 ? *offset : 0);
  return RowWriter::Array(connection, q, RowShape::kPlain);
}

}  // namespace morvanta::api::catalogue
