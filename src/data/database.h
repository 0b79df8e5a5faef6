#pragma once
// Access to the one SQLite file. Every operation opens its own connection (foreign keys on,
// busy time-out 8000 ms) unless the caller holds one from Open. Values are always bound as
// parameters: the text of a command never carries a value from outside.
//
// Parameters: a DbArgs list binds value i to the parameter "@p<i>" (and to an unnamed "?" at
// position i+1); a NamedArgs list binds by the full name ("@key"). A parameter the command
// names but the list lacks is an error; values the command does not name are ignored.
//
// Rows come back as JSON objects in column order: NULL → null, INTEGER → 64-bit integer,
// REAL → double, TEXT → string, BLOB → padded standard base64 string. Of two columns with the
// same name the later value wins.
//
// Failures: SQLite errors are thrown as DatabaseError carrying SQLite's message and code, after
// the connection was released. A stop request on the given token aborts a running statement
// with host::OperationCancelled.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace morvanta::data {

using Json = nlohmann::ordered_json;
using Blob = std::vector<std::uint8_t>;

// One value to bind: NULL, a 64-bit integer, a double, text or a blob.
class DbValue {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  DbValue() = default;
  DbValue(std::nullptr_t) {}
  DbValue(std::nullopt_t) {}
  DbValue(bool value) : value_(std::int64_t{value ? 1 : 0}) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  DbValue(T value) : value_(static_cast<std::int64_t>(value)) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) throw std::out_of_range("integer too large for the database");
    }
  }
  DbValue(double value) : value_(value) {}
  DbValue(std::string value) : value_(std::move(value)) {}
  DbValue(std::string_view value) : value_(std::string(value)) {}
  DbValue(const char* value) : value_(std::string(value)) {}
  DbValue(Blob value) : value_(std::move(value)) {}
  template <typename T>
  DbValue(const std::optional<T>& value) {
    if (value) *this = DbValue(*value);
  }

  // null → NULL, booleans → 1/0, integers and doubles as themselves, strings as text,
  // arrays and objects as their compact JSON text.
  static DbValue FromJson(const Json& value);

  const Variant& value() const { return value_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }

 private:
  Variant value_;
};

using DbArgs = std::vector<DbValue>;
using NamedArgs = std::vector<std::pair<std::string, DbValue>>;

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, int extended_code, const std::string& message)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  int code() const { return code_; }                    // primary SQLite result code (SQLITE_BUSY, ...)
  int extended_code() const { return extended_code_; }  // extended code (SQLITE_CONSTRAINT_UNIQUE, ...)
  bool IsConstraint() const;
  bool IsBusy() const;

 private:
  int code_;
  int extended_code_;
};

class Connection;
namespace detail {
struct ConnectionState;  // the open SQLite handle and the stop token of one connection
}

enum class ColumnKind { kNull, kInteger, kReal, kText, kBlob };

// One prepared statement for repeated use on its connection (bulk stores): bind, step, read
// columns, reset. Must not outlive its Connection. Column and bind indexes: bind from 1, read from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  void BindNull(int index);
  void Bind(int index, std::int64_t value);
  void Bind(int index, double value);
  void BindText(int index, std::string_view value);
  // Binds `value` without copying it: SQLite reads it in place whenever the statement is stepped,
  // so it must stay valid and unchanged until the parameter is bound again, the bindings are
  // cleared (Reset) or the statement is destroyed. For bulk stores of texts already in memory.
  void BindTextInPlace(int index, std::string_view value);
  void BindBlob(int index, std::span<const std::uint8_t> value);
  void Bind(int index, const DbValue& value);
  void Bind(const DbArgs& args);
  void Bind(const NamedArgs& args);

  // Steps once: true when a row is ready to read, false when the statement has finished.
  bool Step();
  // Steps to the end and gives the number of rows the statement changed, then resets it
  // (bindings are kept, so only what changes need be bound again).
  int Run();
  // Resets for another run and clears every binding.
  void Reset();

  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  ColumnKind Kind(int column) const;  // the storage class of the value in the current row
  bool IsNull(int column) const;
  std::int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  std::string_view ColumnText(int column) const;  // valid until the next Step or Reset
  std::span<const std::uint8_t> ColumnBlob(int column) const;
  // The current row as a row object.
  Json Row() const;

 private:
  friend class Connection;
  Statement(detail::ConnectionState& connection, sqlite3_stmt* statement);
  detail::ConnectionState* connection_;
  sqlite3_stmt* statement_;
};

// An open connection with the settings applied. Owned by the caller; closed on destruction.
// Statements prepared on it stay valid when it is moved, but must not outlive it.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs every statement of `sql` in order; the sum of the rows the changing statements touched.
  int Execute(std::string_view sql, const DbArgs& args = {});
  int Execute(std::string_view sql, const NamedArgs& args);
  // Rows of the first statement of `sql` that returns columns; other statements still run.
  Json Query(std::string_view sql, const DbArgs& args = {});
  Json Query(std::string_view sql, const NamedArgs& args);
  // The first row, or none.
  std::optional<Json> QuerySingle(std::string_view sql, const DbArgs& args = {});
  // Prepares exactly one statement for repeated use.
  Statement Prepare(std::string_view sql);

  std::int64_t LastInsertRowId() const;
  sqlite3* native() const;

 private:
  friend class Database;
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  template <typename Args>
  int ExecuteImpl(std::string_view sql, const Args& args);
  template <typename Args>
  Json QueryImpl(std::string_view sql, const Args& args);
  // Prepares the statements of `sql` one after another, binds `args` to each and hands it to
  // `each` (Statement&, sqlite3_stmt*); white space and comments between them are skipped.
  template <typename Args, typename Each>
  void EachStatement(std::string_view sql, const Args& args, Each each);
  std::unique_ptr<detail::ConnectionState> state_;
};

// A write transaction: BEGIN IMMEDIATE at construction, rolled back on destruction unless
// Commit ran. Statements of the connection run inside it until then.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Connection* connection_;
  bool open_ = true;
};

class Database {
 public:
  static constexpr int kBusyTimeoutMs = 8000;

  // Keeps the path; opens nothing.
  explicit Database(std::filesystem::path db_path);

  const std::filesystem::path& path() const { return db_path_; }

  // A new connection with "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 8000;" applied.
  // The file is created owner-only (0600) when missing, before SQLite first opens it.
  Connection Open(std::stop_token stop = {}) const;

  // One-shot operations on a connection of their own.
  Json Query(std::string_view sql, const DbArgs& args = {}, std::stop_token stop = {}) const;
  std::optional<Json> QuerySingle(std::string_view sql, const DbArgs& args = {}, std::stop_token stop = {}) const;
  int Execute(std::string_view sql, const DbArgs& args = {}, std::stop_token stop = {}) const;

  // Restricts the database file and its "-wal" and "-shm" companions to the owner; files that
  // do not exist and failures are passed over silently.
  void KeepToThisAccount() const;

  // Runs `read` on the connection this database keeps open for long reads (opened on first use,
  // with the settings of Open and the file mapped into memory, up to kWarmMapBytes), so that a
  // read touching much of the file finds its pages already at hand the next time instead of
  // reading them again. Each statement still reads the database as committed when it starts, as
  // on any connection. One caller uses the kept connection at a time; a caller that finds it in
  // use gets a connection of its own. `stop` aborts a statement running on it. For reads only:
  // a transaction `read` leaves open is rolled back. Copies of this object share the connection.
  void ReadWarm(std::stop_token stop, const std::function<void(Connection&)>& read) const;
  static constexpr std::int64_t kWarmMapBytes = 256LL * 1024 * 1024;

 private:
  struct Warm;
  std::filesystem::path db_path_;
  std::shared_ptr<Warm> warm_;
};

}  // namespace morvanta::data
