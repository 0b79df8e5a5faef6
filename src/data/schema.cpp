/*
 * Hands the embedded script to a freshly opened connection, minus any leading byte-order mark.
 */
#include "data/schema.h"

#include <string_view>

namespace morvanta::data {

extern const std::string_view kEmbeddedSchemaSql;

std::string Schema::Read() {
  std::string_view text = kEmbeddedSchemaSql;
  // The mark takes three bytes in UTF-8, hence the 3.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

void Schema::Apply(const Database& database, std::stop_token stop) {
  auto connection = database.Open(std::move(stop));
  connection.Execute(Read());
}

}  // namespace morvanta::data
