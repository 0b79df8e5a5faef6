/*
 * Runs real SQL against a temporary SQLite file to pin down how values, errors, transactions and
 * connections behave. Values go in as positional parameters and come back as JSON rows, or through
 * typed columns of a prepared statement. Later tests add threads to check that a stop request
 * aborts a running query, that the kept read connection sees other connections' commits, and that
 * a second writer waits for the first. The last ones check file permissions and the mapping from
 * JSON to database values.
 */
#include "data/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <utility>

#include "data_test_support.h"
#include "host/cancellation.h"

namespace morvanta::data {
namespace {

using DatabaseTest = DatabaseTestBase;

TEST_F(DatabaseTest, RowsFollowTheTypeRules) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact comparison below fails
  // if integers ever pass through floating point. The seven columns give six keys because both
  // columns named "a" land on one key and the later value, 2, wins.
  const auto rows = db_.Query(
      "SELECT NULL AS n, 9007199254740993 AS big, 2.5 AS real, 'text' AS t, x'00ff10' AS b, 1 AS a, 2 AS a");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  ASSERT_TRUE(row.contains("n"));
  EXPECT_TRUE(row["n"].is_null());
  EXPECT_TRUE(row["big"].is_number_integer());
  EXPECT_EQ(row["big"].get<std::int64_t>(), 9007199254740993);
  EXPECT_TRUE(row["real"].is_number_float());
  EXPECT_EQ(row["real"].get<double>(), 2.5);
  EXPECT_EQ(row["t"], "text");
  // Blobs arrive as Base64 text: the bytes 00 ff 10 encode to "AP8Q".
  EXPECT_EQ(row["b"], "AP8Q");
  EXPECT_EQ(row["a"], 2);
  EXPECT_EQ(row.size(), 6u);
  // Column order is kept.
  EXPECT_EQ(row.begin().key(), "n");
}

TEST_F(DatabaseTest, ArgumentsBindInOrderWithTheirNaturalTypes) {
  // The number in @p0 to @p5 is the position in the argument list, and one parameter may appear
  // several times. The third argument holds quotes and SQL text to show that it is bound as data,
  // and true is stored as the integer 1.
  const auto row = db_.QuerySingle(
      "SELECT @p0 AS a, typeof(@p0) AS ta, @p1 AS b, typeof(@p1) AS tb, @p2 AS c, @p3 AS d, typeof(@p4) AS te, "
      "hex(@p5) AS f",
      {std::int64_t{42}, nullptr, "x'); DROP TABLE t; --", true, 1.25, Blob{1, 2}});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["a"], 42);
  EXPECT_EQ((*row)["ta"], "integer");
  EXPECT_TRUE((*row)["b"].is_null());
  EXPECT_EQ((*row)["tb"], "null");
  EXPECT_EQ((*row)["c"], "x'); DROP TABLE t; --");
  EXPECT_EQ((*row)["d"], 1);
  EXPECT_EQ((*row)["te"], "real");
  EXPECT_EQ((*row)["f"], "0102");
  // A parameter the command names without a value is an error, not a NULL.
  EXPECT_THROW(db_.Query("SELECT @p0, @p1", {1}), std::invalid_argument);
}

TEST_F(DatabaseTest, QuerySingleGivesTheFirstRowOrNone) {
  db_.Execute("CREATE TABLE t(v INTEGER)");
  EXPECT_FALSE(db_.QuerySingle("SELECT v FROM t"));
  db_.Execute("INSERT INTO t VALUES (3), (1), (2)");
  const auto first = db_.QuerySingle("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["v"], 3);
  // A statement that yields no rows gives an empty array, not null.
  EXPECT_EQ(db_.Query("DELETE FROM t WHERE v = 99"), Json::array());
}

// SQLite's change counter keeps its last value through statements that modify no rows. After the
// first line the table holds 1, 2 and 3; the UPDATE touches two rows, and counting the index
// creation or the SELECT again would give more than 2. It leaves 1, 3 and 4, so deleting 4 counts
// one.
TEST_F(DatabaseTest, ExecuteCountsTheRowsOfEveryChangingStatement) {
  EXPECT_EQ(db_.Execute("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3);"), 3);
  // A statement that changes nothing adds nothing, whatever ran before it on the connection.
  EXPECT_EQ(db_.Execute("UPDATE t SET v = v + 1 WHERE v > 1; CREATE INDEX i ON t(v); SELECT * FROM t;"), 2);
  EXPECT_EQ(db_.Execute("DELETE FROM t WHERE v = @p0", {4}), 1);
}

TEST_F(DatabaseTest, FailuresCarrySqliteMessageAndCode) {
  db_.Execute("CREATE TABLE t(v INTEGER PRIMARY KEY)");
  db_.Execute("INSERT INTO t VALUES (1)");
  try {
    db_.Execute("INSERT INTO t VALUES (1)");
    FAIL() << "no failure";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.IsConstraint());
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
  }
  EXPECT_THROW(db_.Query("SELEKT 1"), DatabaseError);
}

// SQLite keeps both settings per connection, and foreign keys are commonly off by default, so Open
// has to apply them each time. The timeout is in milliseconds.
TEST_F(DatabaseTest, ConnectionsHaveForeignKeysAndBusyTimeout) {
  auto connection = db_.Open();
  EXPECT_EQ(connection.Query("PRAGMA foreign_keys")[0]["foreign_keys"], 1);
  EXPECT_EQ(connection.Query("PRAGMA busy_timeout")[0]["timeout"], 8000);
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
  auto connection = db_.Open();
  connection.Execute("CREATE TABLE t(v INTEGER)");
  {
    Transaction transaction(connection);
    connection.Execute("INSERT INTO t VALUES (1)");
  }
  // The count is read through db_ and not through the writing connection, so it shows what was
  // committed. Leaving the scope without Commit has rolled the insert back.
  EXPECT_EQ(db_.Query("SELECT count(*) AS n FROM t")[0]["n"], 0);
  {
    Transaction transaction(connection);
    connection.Execute("INSERT INTO t VALUES (1)");
    transaction.Commit();
  }
  EXPECT_EQ(db_.Query("SELECT count(*) AS n FROM t")[0]["n"], 1);
}

TEST_F(DatabaseTest, PreparedStatementsAreReusedWithTypedBinds) {
  auto connection = db_.Open();
  connection.Execute("CREATE TABLE t(id INTEGER, name TEXT, score REAL, data BLOB, note TEXT)");
  {
    Transaction transaction(connection);
    // One statement serves all 100 rows: Run leaves it ready for new binds, with no reset in
    // between. Parameters are numbered from 1, whereas the columns read further down are numbered
    // from 0.
    auto insert = connection.Prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
    for (std::int64_t i = 0; i < 100; ++i) {
      insert.Bind(1, i);
      insert.BindText(2, "name " + std::to_string(i));
      insert.Bind(3, static_cast<double>(i) / 2);
      insert.BindBlob(4, {});
      insert.BindNull(5);
      EXPECT_EQ(insert.Run(), 1);
    }
    transaction.Commit();
  }
  auto select = connection.Prepare("SELECT id, name, score, data, note FROM t WHERE id = ?");
  auto moved = std::move(connection);  // the statement keeps working on the moved connection
  select.Bind(1, std::int64_t{7});
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.ColumnInt64(0), 7);
  EXPECT_EQ(select.ColumnText(1), "name 7");
  EXPECT_EQ(select.ColumnDouble(2), 3.5);
  EXPECT_EQ(select.Kind(3), ColumnKind::kBlob);  // an empty blob is not NULL
  EXPECT_TRUE(select.IsNull(4));
  EXPECT_FALSE(select.Step());
  // Text with two statements is refused as a wrong argument, while SQL that SQLite itself cannot
  // prepare raises DatabaseError.
  EXPECT_THROW(moved.Prepare("SELECT 1; SELECT 2"), std::invalid_argument);
  EXPECT_THROW(moved.Prepare("SELECT nothing FROM nowhere"), DatabaseError);
}

TEST_F(DatabaseTest, StopRequestAbortsARunningStatement) {
  // A token stopped beforehand cancels even a query that would finish at once.
  std::stop_source already;
  already.request_stop();
  EXPECT_THROW(db_.Query("SELECT 1", {}, already.get_token()), host::OperationCancelled);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // The recursion has no end condition, so the query can finish only through the stop request; if
  // that fails to reach SQLite, the test hangs instead of failing.
  EXPECT_THROW(db_.Query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c", {},
                         stop.get_token()),
               host::OperationCancelled);
}

// The kept connection of ReadWarm: one connection from call to call, which still reads what
// other connections committed meanwhile (in a database file with the write-ahead log, as the
// back end's); a caller that finds it in use gets a connection of its own; a stop aborts its
// statement and the next caller's token is the one that counts; a transaction left open is
// rolled back.
TEST_F(DatabaseTest, ReadWarmKeepsOneConnectionAndSeesEveryCommit) {
  db_.Execute("PRAGMA journal_mode = WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1)");
  // Returns the native handle beside the rows so that the test can tell which connection served
  // the call. The handle is only compared, never used. The default token belongs to no stop source
  // and so cannot cancel.
  const auto read = [&](std::stop_token stop = {}) {
    sqlite3* handle = nullptr;
    Json rows;
    db_.ReadWarm(std::move(stop), [&](Connection& connection) {
      handle = connection.native();
      rows = connection.Query("SELECT v FROM t ORDER BY v");
    });
    return std::pair{handle, rows};
  };
  const auto [kept, first] = read();
  EXPECT_EQ(first, Json::parse(R"([{"v":1}])"));

  db_.Execute("INSERT INTO t VALUES (2)");
  {
    auto other = db_.Open();
    Transaction transaction(other);
    other.Execute("DELETE FROM t WHERE v = 1");
    transaction.Commit();
  }
  const auto [again, second] = read();
  EXPECT_EQ(again, kept);
  EXPECT_EQ(second, Json::parse(R"([{"v":2}])"));

  // In use: the second caller reads on a connection of its own, at once.
  db_.ReadWarm({}, [&](Connection& outer) {
    EXPECT_EQ(outer.native(), kept);
    const auto [inner, rows] = read();
    EXPECT_NE(inner, kept);
    EXPECT_EQ(rows, Json::parse(R"([{"v":2}])"));
  });

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_THROW(db_.ReadWarm(stop.get_token(),
                            [](Connection& connection) {
                              connection.Query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                               "SELECT max(x) FROM c");
                            }),
               host::OperationCancelled);
  // The stopper is joined first, so the stop request is complete before the next read checks that
  // it left no trace on the kept connection.
  stopper.join();
  EXPECT_EQ(read().second, Json::parse(R"([{"v":2}])"));  // the spent token is not the next caller's

  db_.ReadWarm({}, [](Connection& connection) { connection.Execute("BEGIN; SELECT v FROM t"); });
  db_.Execute("INSERT INTO t VALUES (3)");  // left open, the kept connection would read its old snapshot
  EXPECT_EQ(read().second, Json::parse(R"([{"v":2},{"v":3}])"));
}

TEST_F(DatabaseTest, TwoWritersAtOnceBothSucceed) {
  db_.Execute("PRAGMA journal_mode = WAL; CREATE TABLE t(who TEXT)");
  // The barrier lets the main thread go on only once the other transaction has inserted and
  // therefore holds the write lock. The second insert then has to wait about 200 ms, well within
  // the 8000 ms busy timeout, and lands after the first row.
  std::barrier holding(2);
  std::jthread first([&] {
    auto connection = db_.Open();
    Transaction transaction(connection);
    connection.Execute("INSERT INTO t VALUES ('first')");
    holding.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // keep the write lock a while
    transaction.Commit();
  });
  holding.arrive_and_wait();
  EXPECT_EQ(db_.Execute("INSERT INTO t VALUES ('second')"), 1);
  first.join();
  EXPECT_EQ(db_.Query("SELECT who FROM t ORDER BY rowid"), Json::parse(R"([{"who":"first"},{"who":"second"}])"));
}

TEST_F(DatabaseTest, NewFileIsOwnerOnlyFromTheStart) {
  // With this mask SQLite's usual creation mode would leave the file readable by others, so 0600
  // must come from the code under test. The mask belongs to the whole process and is put back at
  // the end.
  const auto old_mask = ::umask(022);
  db_.Execute("PRAGMA journal_mode = WAL; CREATE TABLE t(v)");
  auto connection = db_.Open();  // keeps the -wal and -shm files in place
  connection.Execute("INSERT INTO t VALUES (1)");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = db_.path();
    file += suffix;
    EXPECT_EQ(FileMode(file), 0600u) << suffix;
  }
  ::umask(old_mask);
}

TEST_F(DatabaseTest, KeepToThisAccountRestrictsOnlyWhatExists) {
  const auto path = db_.path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  // The existing file goes from 0644 to 0600, and the missing side files must not be created just
  // to restrict them.
  db_.KeepToThisAccount();
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));
}

// std::get throws when the variant holds another type, so these lines check the stored type as
// well as the value. Booleans become integers, and objects become their compact JSON text.
TEST(DbValue, FromJsonKeepsTheJsonType) {
  EXPECT_TRUE(DbValue::FromJson(nullptr).IsNull());
  EXPECT_EQ(std::get<std::int64_t>(DbValue::FromJson(true).value()), 1);
  EXPECT_EQ(std::get<std::int64_t>(DbValue::FromJson(-7).value()), -7);
  EXPECT_EQ(std::get<double>(DbValue::FromJson(1.5).value()), 1.5);
  EXPECT_EQ(std::get<std::string>(DbValue::FromJson("s").value()), "s");
  EXPECT_EQ(std::get<std::string>(DbValue::FromJson(Json::parse(R"({"a":[1]})")).value()), R"({"a":[1]})");
}

}  // namespace
}  // namespace morvanta::data
