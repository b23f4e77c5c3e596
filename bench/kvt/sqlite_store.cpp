// SQLite 3: one WITHOUT ROWID table of blobs in WAL mode. Every reader thread has a connection
// of its own (multi-thread mode); the writer uses the connection that created the table.
#include <sqlite3.h>

#include <string>

#include "store.h"

namespace kvtbench {
namespace {

constexpr std::string_view kName = "sqlite";
// WITHOUT ROWID keeps the values in the B-tree of the primary key itself, so a lookup needs no
// second search by row number.
constexpr const char *kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID";

// Owns one SQLite handle, which the destructor closes; copying is disabled because two owners
// would close it twice.
class Connection {
 public:
  Connection(const std::string &path, const StoreOptions &options) {
    // NOMUTEX turns off SQLite's own locking of the connection, so a connection and its statements
    // may be used by one thread at a time only.
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) fail(kName, "open " + path + ": " + sqlite3_errstr(rc));
    sqlite3_busy_timeout(db_, 60000);
    exec("PRAGMA journal_mode=WAL");
    exec(options.sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    // A negative cache_size counts KiB instead of pages: 512 MiB gives -524288.
    exec("PRAGMA cache_size=-" + std::to_string(options.cache_bytes / 1024));
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void exec(const std::string &sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The text is put together before the message it quotes is freed.
      std::string text = sql + ": " + (message ? message : sqlite3_errmsg(db_));
      sqlite3_free(message);
      fail(kName, text);
    }
  }
  sqlite3 *get() const { return db_; }

 private:
  sqlite3 *db_ = nullptr;
};

// A prepared statement that is reset after every use.
class Statement {
 public:
  // The handle is kept for error texts; the statement does not own it, so the connection has to
  // live longer.
  Statement(sqlite3 *db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      fail(kName, std::string("prepare ") + sql + ": " + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  // Parameters count from 1, while the columns of blob() and bytes() count from 0. SQLITE_STATIC
  // makes no copy, so the bytes have to stay valid while the statement runs; callers bind and step
  // within one call.
  void bind(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  // True for a row, false when done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(kName, std::string("step: ") + sqlite3_errmsg(db_));
    return false;
  }
  // For statements whose rows, if any, are of no interest.
  void run() {
    step();
    reset();
  }
  // Besides making the statement ready for reuse, this ends its read. A query left open would hold
  // its snapshot beyond the COMMIT in renew().
  void reset() { sqlite3_reset(stmt_); }
  // The pointer is valid until the next step or reset, so readers touch the value before either.
  const void *blob(int column) const { return sqlite3_column_blob(stmt_, column); }
  size_t bytes(int column) const { return sqlite3_column_bytes(stmt_, column); }

 private:
  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
};

// Works on the store's own connection, which therefore has to outlive it. The statements are
// prepared once, so puts and deletes do not pay for parsing SQL.
class SqliteWriter : public Writer {
 public:
  explicit SqliteWriter(Connection &db)
      : begin_(db.get(), "BEGIN"),
        commit_(db.get(), "COMMIT"),
        put_(db.get(), "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)"),
        del_(db.get(), "DELETE FROM kv WHERE k = ?1") {}

  void begin() override { begin_.run(); }
  void put(std::string_view key, std::string_view value) override {
    put_.bind(1, key);
    put_.bind(2, value);
    put_.run();
  }
  void del(std::string_view key) override {
    del_.bind(1, key);
    del_.run();
  }
  void commit() override { commit_.run(); }

 private:
  Statement begin_, commit_, put_, del_;
};

class SqliteReader : public Reader {
 public:
  SqliteReader(const std::string &path, const StoreOptions &options)
      : db_(path, options),
        begin_(db_.get(), "BEGIN"),
        commit_(db_.get(), "COMMIT"),
        get_(db_.get(), "SELECT v FROM kv WHERE k = ?1"),
        forward_(db_.get(), "SELECT k, v FROM kv ORDER BY k"),
        reverse_(db_.get(), "SELECT k, v FROM kv ORDER BY k DESC"),
        seek_(db_.get(), "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k") {
    // A plain BEGIN takes no snapshot yet; the first query does, and later queries see that state
    // until renew().
    begin_.run();
  }
  ~SqliteReader() override { commit_.run(); }

  void renew() override {
    // Ending the transaction lets go of the old snapshot, and the first query after the new BEGIN
    // takes a current one.
    commit_.run();
    begin_.run();
  }
  bool get(std::string_view key) override {
    get_.bind(1, key);
    bool found = get_.step();
    if (found) touch(get_.blob(0), get_.bytes(0));
    get_.reset();
    return found;
  }
  uint64_t scan(bool reverse) override {
    Statement &stmt = reverse ? reverse_ : forward_;
    uint64_t n = 0;
    for (; stmt.step(); ++n) touch(stmt.blob(1), stmt.bytes(1));
    stmt.reset();
    return n;
  }
  uint64_t seek_scan(std::string_view key, int count) override {
    seek_.bind(1, key);
    uint64_t n = 0;
    // The query has no limit, so the loop stops it. The count is tested first, which avoids
    // fetching a row beyond the last one wanted.
    for (; n < static_cast<uint64_t>(count) && seek_.step(); ++n) touch(seek_.blob(1), seek_.bytes(1));
    seek_.reset();
    return n;
  }

 private:
  // Declared before the statements, which are prepared on it and, as members are destroyed in
  // reverse order, finalized before it closes.
  Connection db_;
  Statement begin_, commit_, get_, forward_, reverse_, seek_;
};

class SqliteStore : public Store {
 public:
  // The path and options are kept so that every reader can open a connection configured like this
  // one.
  SqliteStore(const std::string &dir, const StoreOptions &options)
      : path_(dir + "/data.sqlite"), options_(options), db_(path_, options) {
    db_.exec(kCreateTable);
  }
  std::unique_ptr<Writer> writer() override { return std::make_unique<SqliteWriter>(db_); }
  std::unique_ptr<Reader> reader() override {
    return std::make_unique<SqliteReader>(path_, options_);
  }
  // Moves the log's content into the database file and cuts the log to zero length, so later reads
  // find the data in the main file.
  void settle() override { db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

 private:
  std::string path_;
  StoreOptions options_;
  Connection db_;
};

std::unique_ptr<Store> open_sqlite(const std::string &dir, const StoreOptions &options) {
  return std::make_unique<SqliteStore>(dir, options);
}

std::string describe_sqlite(const StoreOptions &options) {
  return std::string("SQLite ") + sqlite3_libversion() +
         ": WITHOUT ROWID table (k BLOB PRIMARY KEY, v BLOB), WAL, synchronous=FULL when "
         "synced and OFF when not, page cache " +
         std::to_string(options.cache_bytes >> 20) +
         " MiB per connection, one connection per thread, no memory map";
}

}  // namespace

// The true marks a B-tree store, so it counts as a peer in the fill targets. Without extern a
// const at namespace scope would be visible in this source file only.
extern const StoreKind kSqliteKind{kName, true, open_sqlite, describe_sqlite};

}  // namespace kvtbench
