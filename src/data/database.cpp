/*
 * Wraps SQLite in owning handles and turns its result codes into exceptions. Database opens
 * connections, a Connection prepares and runs SQL text, and a Statement binds arguments, steps and
 * reads columns. The stop token lives in a heap-allocated ConnectionState that statements and the
 * progress handler reach by pointer, so a Connection may be moved but must outlive its statements.
 * Failed prepares, binds and steps end in Fail, which separates a cancelled call from a database
 * error. ReadWarm keeps one connection open between calls, while Open makes a new one.
 */
#include "data/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include "host/cancellation.h"
#include "security/base64.h"

namespace morvanta::data {
namespace {

// SQLite holds both settings per connection, so Open runs this text on each new one. The timeout
// is in milliseconds.
constexpr char kConnectionSettings[] = "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 8000;";
// How many virtual-machine steps pass between two looks at the stop token.
constexpr int kProgressSteps = 1000;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Creates the file with mode 0600 when it does not exist yet, so that SQLite never creates it
// with the default mode (and its "-wal" and "-shm" files, which take the file's mode, follow).
void CreateOwnerOnlyIfMissing(const std::filesystem::path& path) {
  // O_EXCL leaves an existing file untouched. The empty file made here is a valid new database to
  // SQLite.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  // EEXIST is the usual case; any other failure is left for SQLite to report on opening.
}

// The argument for a parameter of the given name and 1-based position, or nullptr when the
// list has none.
const DbValue* Lookup(const DbArgs& args, const char* name, int position) {
  std::size_t index = 0;
  // A bare "?" has no name and "?3" gets position 3, so both count from 1, while "@p0" names the
  // first argument and counts from 0.
  if (name == nullptr || name[0] == '?') {
    index = static_cast<std::size_t>(position - 1);
  } else {
    const std::string_view text(name);
    if (!text.starts_with("@p") || text.size() < 3) return nullptr;
    const auto digits = text.substr(2);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The digits must fill the rest of the name, so "@p1x" and "@page" find nothing and BindAll
    // throws.
    if (error != std::errc() || end != digits.data() + digits.size()) return nullptr;
  }
  return index < args.size() ? &args[index] : nullptr;
}

// SQLite reports names with their prefix, so keys must carry it too, as in "@key".
const DbValue* Lookup(const NamedArgs& args, const char* name, int) {
  if (name == nullptr) return nullptr;
  for (const auto& [key, value] : args) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

bool DatabaseError::IsConstraint() const { return code_ == SQLITE_CONSTRAINT; }
bool DatabaseError::IsBusy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

DbValue DbValue::FromJson(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return DbValue(value.get<bool>());
    case Json::value_t::number_integer:
      return DbValue(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. 9223372036854775808 is therefore stored as a double,
      // which may round, since a cast would make it negative.
      if (number > static_cast<std::uint64_t>(INT64_MAX)) return DbValue(static_cast<double>(number));
      return DbValue(static_cast<std::int64_t>(number));
    }
    case Json::value_t::number_float:
      return DbValue(value.get<double>());
    case Json::value_t::string:
      return DbValue(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return DbValue(Blob(bytes.begin(), bytes.end()));
    }
    default:
      // Arrays and objects are stored as compact JSON text. The replace handler turns invalid
      // UTF-8 into U+FFFD where dump would otherwise throw.
      return DbValue(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// ---- Connection ------------------------------------------------------------------------------

namespace detail {
struct ConnectionState {
  sqlite3* db = nullptr;
  std::stop_token stop;
  ~ConnectionState() {
    // With statements still unfinalised, sqlite3_close_v2 puts off the real close until the last
    // one is gone.
    if (db != nullptr) sqlite3_close_v2(db);
  }
};
}  // namespace detail

namespace {
[[noreturn]] void Fail(const detail::ConnectionState& state, int code) {
  // An interrupt counts as a cancellation only if this connection's token was stopped; otherwise
  // it is reported as a database error.
  if (code == SQLITE_INTERRUPT && state.stop.stop_requested()) throw host::OperationCancelled();
  // The low byte of an extended code is its primary code: 2067, a unique constraint, becomes 19,
  // SQLITE_CONSTRAINT.
  throw DatabaseError(code & 0xFF, sqlite3_extended_errcode(state.db), sqlite3_errmsg(state.db));
}
}  // namespace

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
// Defaulted here, where ConnectionState is a complete type that unique_ptr can destroy. A move
// keeps the state's address, so pointers to it stay valid.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

sqlite3* Connection::native() const { return state_->db; }
std::int64_t Connection::LastInsertRowId() const { return sqlite3_last_insert_rowid(state_->db); }

// Runs the statements of sql in turn, preparing each only after the one before has finished, so a
// later one can use a table an earlier one created. Each gets the same argument list, and bare "?"
// parameters start again at the first argument. Without an enclosing transaction, earlier
// statements keep their effect when a later one fails.
template <typename Args, typename Each>
void Connection::EachStatement(std::string_view sql, const Args& args, Each each) {
  host::ThrowIfStopped(state_->stop);
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(state_->db, rest, static_cast<int>(end - rest), &raw, &tail);
    if (prepared != SQLITE_OK) Fail(*state_, prepared);
    rest = tail;
    if (raw == nullptr) continue;  // white space or a comment
    Statement statement(*state_, raw);
    statement.Bind(args);
    each(statement, raw);
  }
}

template <typename Args>
int Connection::ExecuteImpl(std::string_view sql, const Args& args) {
  long long changed = 0;
  EachStatement(sql, args, [&](Statement& statement, sqlite3_stmt* raw) {
    // sqlite3_changes64 keeps its value across statements that change no rows. After an INSERT of
    // 5 rows, a CREATE TABLE would count 5 again, so the total must have moved before the count is
    // added.
    const auto before = sqlite3_total_changes64(state_->db);
    while (statement.Step()) {
    }
    if (!sqlite3_stmt_readonly(raw) && sqlite3_total_changes64(state_->db) != before) {
      changed += sqlite3_changes64(state_->db);
    }
  });
  return static_cast<int>(changed > INT_MAX ? INT_MAX : changed);
}

template <typename Args>
Json Connection::QueryImpl(std::string_view sql, const Args& args) {
  Json rows = Json::array();
  bool have_result = false;
  EachStatement(sql, args, [&](Statement& statement, sqlite3_stmt*) {
    // The first statement with columns supplies the result, even if it yields no rows; later ones
    // still run to the end, but their rows are dropped.
    const bool collect = !have_result && statement.ColumnCount() > 0;
    while (statement.Step()) {
      if (collect) rows.push_back(statement.Row());
    }
    have_result = have_result || collect;
  });
  return rows;
}

int Connection::Execute(std::string_view sql, const DbArgs& args) { return ExecuteImpl(sql, args); }
int Connection::Execute(std::string_view sql, const NamedArgs& args) { return ExecuteImpl(sql, args); }
Json Connection::Query(std::string_view sql, const DbArgs& args) { return QueryImpl(sql, args); }
Json Connection::Query(std::string_view sql, const NamedArgs& args) { return QueryImpl(sql, args); }

// Reads the complete result before keeping its first row, so a query that can match many rows
// should carry its own LIMIT.
std::optional<Json> Connection::QuerySingle(std::string_view sql, const DbArgs& args) {
  auto rows = Query(sql, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows[0]);
}

// Meant for statements that are kept and run repeatedly, which is what the persistent flag tells
// SQLite. Unlike EachStatement it does not look at the stop token before preparing.
Statement Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int prepared = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (prepared != SQLITE_OK) Fail(*state_, prepared);
  if (raw == nullptr) throw std::invalid_argument("no statement to prepare");
  // Owned before the check of the remaining text, so that the exception below finalises it.
  Statement statement(*state_, raw);
  const std::string_view after(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // Only white space and semicolons may follow; even a trailing comment is refused.
  if (after.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    throw std::invalid_argument("Prepare takes exactly one statement");
  }
  return statement;
}

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(detail::ConnectionState& connection, sqlite3_stmt* statement)
    : connection_(&connection), statement_(statement) {}

// The source is left with a null statement, so just one object finalises it.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

void Statement::BindNull(int index) {
  if (const int rc = sqlite3_bind_null(statement_, index); rc != SQLITE_OK) Fail(*connection_, rc);
}
void Statement::Bind(int index, std::int64_t value) {
  if (const int rc = sqlite3_bind_int64(statement_, index, value); rc != SQLITE_OK) Fail(*connection_, rc);
}
void Statement::Bind(int index, double value) {
  if (const int rc = sqlite3_bind_double(statement_, index, value); rc != SQLITE_OK) Fail(*connection_, rc);
}
void Statement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may go away after the call.
  const int rc = sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) Fail(*connection_, rc);
}
void Statement::BindTextInPlace(int index, std::string_view value) {
  // No copy is made: the caller's bytes must stay alive and unchanged until the parameter is bound
  // again, the bindings are cleared or the statement is finalised.
  const int rc = sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) Fail(*connection_, rc);
}
void Statement::BindBlob(int index, std::span<const std::uint8_t> value) {
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();  // a null pointer would bind NULL
  const int rc = sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail(*connection_, rc);
}

void Statement::Bind(int index, const DbValue& value) {
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          BindNull(index);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          Bind(index, held);
        } else if constexpr (std::is_same_v<T, std::string>) {
          BindText(index, held);
        } else {
          BindBlob(index, held);
        }
      },
      value.value());
}

namespace {
template <typename Args>
void BindAll(Statement& statement, sqlite3_stmt* raw, const Args& args) {
  const int count = sqlite3_bind_parameter_count(raw);
  for (int position = 1; position <= count; ++position) {
    const char* name = sqlite3_bind_parameter_name(raw, position);
    const DbValue* value = Lookup(args, name, position);
    // SQLite would read an unbound parameter as NULL, so a missing argument is an error here.
    // Surplus arguments are ignored.
    if (value == nullptr) {
      throw std::invalid_argument("no value given for the parameter " +
                                  (name ? std::string(name) : "?" + std::to_string(position)));
    }
    statement.Bind(position, *value);
  }
}
}  // namespace

void Statement::Bind(const DbArgs& args) { BindAll(*this, statement_, args); }
void Statement::Bind(const NamedArgs& args) { BindAll(*this, statement_, args); }

bool Statement::Step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(*connection_, rc);
}

// Runs the statement to its end and makes it ready for another run with its bindings kept. The
// count is that of the connection's latest INSERT, UPDATE or DELETE, so it has meaning only when
// this statement is one of those.
int Statement::Run() {
  while (Step()) {
  }
  const auto changed = sqlite3_changes64(sqlite3_db_handle(statement_));
  sqlite3_reset(statement_);
  return static_cast<int>(changed > INT_MAX ? INT_MAX : changed);
}

void Statement::Reset() {
  sqlite3_reset(statement_);
  // sqlite3_reset alone keeps the old values; clearing sets the parameters to NULL and lets go of
  // text bound in place.
  sqlite3_clear_bindings(statement_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(statement_); }
std::string_view Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name ? std::string_view(name) : std::string_view();
}
// Tells the storage class of the value in the current row, not the declared type of the column.
// Ask before reading the value in another type, since that can convert it.
ColumnKind Statement::Kind(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return ColumnKind::kInteger;
    case SQLITE_FLOAT:
      return ColumnKind::kReal;
    case SQLITE_TEXT:
      return ColumnKind::kText;
    case SQLITE_BLOB:
      return ColumnKind::kBlob;
    default:
      return ColumnKind::kNull;
  }
}
bool Statement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
std::int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(statement_, column); }
double Statement::ColumnDouble(int column) const { return sqlite3_column_double(statement_, column); }
std::string_view Statement::ColumnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // Asked after sqlite3_column_text, which may convert the value and so change its length. The
  // view lasts until the next step, reset or conversion of this column.
  const int bytes = sqlite3_column_bytes(statement_, column);
  return text ? std::string_view(text, static_cast<std::size_t>(bytes)) : std::string_view();
}
std::span<const std::uint8_t> Statement::ColumnBlob(int column) const {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int bytes = sqlite3_column_bytes(statement_, column);
  // SQLite returns a null pointer for an empty blob as well as for NULL, so IsNull is needed to
  // tell them apart.
  return blob ? std::span<const std::uint8_t>(blob, static_cast<std::size_t>(bytes)) : std::span<const std::uint8_t>();
}

// Builds an object keyed by column name. If two columns share a name the later one wins, so joined
// queries need aliases to keep both.
Json Statement::Row() const {
  Json row = Json::object();
  const int columns = ColumnCount();
  for (int column = 0; column < columns; ++column) {
    const std::string name(ColumnName(column));
    switch (sqlite3_column_type(statement_, column)) {
      case SQLITE_INTEGER:
        row[name] = ColumnInt64(column);
        break;
      case SQLITE_FLOAT:
        row[name] = ColumnDouble(column);
        break;
      case SQLITE_TEXT:
        row[name] = std::string(ColumnText(column));
        break;
      case SQLITE_BLOB:
        row[name] = security::Base64::Encode(ColumnBlob(column));
        break;
      default:
        row[name] = nullptr;
        break;
    }
  }
  return row;
}

// ---- Transaction -----------------------------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(&connection) {
  // Takes the write lock at once, so waiting for another writer happens here and not at the first
  // write. If this throws, the destructor does not run and nothing needs rolling back.
  connection_->Execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  // Called directly because Execute can throw, on a stopped token for one, and a destructor must
  // not.
  if (open_) sqlite3_exec(connection_->native(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  // A stop request or a failed COMMIT throws before open_ is cleared, so the destructor then rolls
  // back.
  connection_->Execute("COMMIT");
  open_ = false;
}

// ---- Database --------------------------------------------------------------------------------

struct Database::Warm {
  // Held for the whole read, because the connection is opened without SQLite's own locking.
  std::mutex mutex;
  std::optional<Connection> connection;  // guarded by mutex
};

Database::Database(std::filesystem::path db_path) : db_path_(std::move(db_path)), warm_(std::make_shared<Warm>()) {}

// Lends the kept connection to read, or a new one when another thread is using it, so callers do
// not queue. read must not call ReadWarm on the same Database, as its thread may already hold the
// mutex, and must not keep the connection afterwards.
void Database::ReadWarm(std::stop_token stop, const std::function<void(Connection&)>& read) const {
  host::ThrowIfStopped(stop);
  std::unique_lock lock(warm_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    auto own = Open(std::move(stop));
    read(own);
    return;
  }
  if (!warm_->connection) {
    // Opened with a token that can stop, so that its progress handler is installed; the handler
    // looks at whichever token the current caller lends it.
    auto kept = Open(std::stop_source().get_token());
    // Set before the connection is kept: if this throws, it is closed and the next call starts
    // afresh.
    kept.Execute("PRAGMA mmap_size = " + std::to_string(kWarmMapBytes));
    warm_->connection.emplace(std::move(kept));
  }
  Connection& connection = *warm_->connection;
  // Cleans up when read returns or throws, and before the mutex is released, since it is declared
  // after the lock.
  struct Lent {
    Connection& connection;
    ~Lent() {
      // Autocommit is 0 while a transaction is open. One left behind by read would otherwise take
      // in the next caller's work.
      if (sqlite3_get_autocommit(connection.native()) == 0) sqlite3_exec(connection.native(), "ROLLBACK", nullptr, nullptr, nullptr);
      connection.state_->stop = {};
    }
  } lent{connection};
  connection.state_->stop = std::move(stop);
  read(connection);
}

Connection Database::Open(std::stop_token stop) const {
  // Checked first, so a call that is already stopped does not create the file.
  host::ThrowIfStopped(stop);
  CreateOwnerOnlyIfMissing(db_path_);
  auto state = std::make_unique<detail::ConnectionState>();
  state->stop = std::move(stop);
  const int opened = sqlite3_open_v2(db_path_.c_str(), &state->db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message. It is copied here,
    // before unwinding closes that handle.
    const std::string message = state->db ? sqlite3_errmsg(state->db) : sqlite3_errstr(opened);
    const int extended = state->db ? sqlite3_extended_errcode(state->db) : opened;
    throw DatabaseError(opened & 0xFF, extended, message);
  }
  // From here on, result codes carry extra detail above the low byte, which is why Fail masks
  // them.
  sqlite3_extended_result_codes(state->db, 1);
  if (state->stop.stop_possible()) {
    // Returning 1 makes the running statement end with SQLITE_INTERRUPT, which Fail turns into
    // OperationCancelled. The context is the state's own address, which stays the same when the
    // state moves into the Connection below. A token that can never stop gets no handler, so
    // lending such a connection another token later would have no effect on running statements.
    sqlite3_progress_handler(
        state->db, kProgressSteps,
        [](void* context) -> int { return static_cast<detail::ConnectionState*>(context)->stop.stop_requested() ? 1 : 0; },
        state.get());
  }
  Connection connection(std::move(state));
  connection.Execute(kConnectionSettings);
  return connection;
}

Json Database::Query(std::string_view sql, const DbArgs& args, std::stop_token stop) const {
  auto connection = Open(std::move(stop));
  return connection.Query(sql, args);
}

std::optional<Json> Database::QuerySingle(std::string_view sql, const DbArgs& args, std::stop_token stop) const {
  auto connection = Open(std::move(stop));
  return connection.QuerySingle(sql, args);
}

int Database::Execute(std::string_view sql, const DbArgs& args, std::stop_token stop) const {
  auto connection = Open(std::move(stop));
  return connection.Execute(sql, args);
}

void Database::KeepToThisAccount() const {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = db_path_;
    file += suffix;
    struct stat info {};
    // lstat does not follow a symbolic link, so links are skipped like absent files.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // The mask includes the set-id and sticky bits. A failed chmod is ignored, so a file owned by
    // another account keeps its mode.
    if ((info.st_mode & 07777) != 0600) (void)::chmod(file.c_str(), 0600);
  }
}

}  // namespace morvanta::data
