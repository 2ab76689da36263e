#pragma once
// A thin RAII wrapper on the SQLite C API. Values always go in as bound parameters.
// A Database starts unconnected; every statement on an unconnected database fails and
// reports an error, which callers treat like any other failed statement.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

struct Blob {
  std::string bytes;
};

class DbValue {
 public:
  DbValue() = default;  // NULL
  DbValue(std::nullptr_t) {}
  DbValue(int v) : m_v(static_cast<int64_t>(v)) {}
  DbValue(long v) : m_v(static_cast<int64_t>(v)) {}
  DbValue(long long v) : m_v(static_cast<int64_t>(v)) {}
  DbValue(unsigned v) : m_v(static_cast<int64_t>(v)) {}
  DbValue(bool v) : m_v(static_cast<int64_t>(v ? 1 : 0)) {}
  DbValue(double v) : m_v(v) {}
  DbValue(const char* v) : m_v(std::string(v)) {}
  DbValue(std::string v) : m_v(std::move(v)) {}
  DbValue(std::string_view v) : m_v(std::string(v)) {}
  DbValue(Blob v) : m_v(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(m_v); }
  // Text of the value as SQLite would give it ("" for NULL).
  std::string StringValue() const;
  int64_t IntegerValue() const;  // leading integer of a text, 0 for NULL
  double DoubleValue() const;
  bool BooleanValue() const { return IntegerValue() == 1; }  // only 1 counts as true

  const std::variant<std::monostate, int64_t, double, std::string, Blob>& Raw() const { return m_v; }

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> m_v;
};

using DbParams = std::vector<DbValue>;

// The rows of one query, read whole, with a cursor.
class RecordSet {
 public:
  bool AtEnd() const { return m_pos >= m_rows.size(); }
  void MoveNext() { ++m_pos; }
  void MoveFirst() { m_pos = 0; }
  size_t RecordCount() const { return m_rows.size(); }
  size_t FieldCount() const { return m_columns.size(); }
  const std::string& ColumnName(size_t i) const { return m_columns.at(i); }
  // Value of a column of the current row by name (ignoring case) or by 1-based index;
  // NULL when there is no such column or no current row.
  const DbValue& Field(std::string_view name) const;
  const DbValue& IdxField(size_t index) const;

 private:
  friend class Database;
  std::vector<std::string> m_columns;
  std::vector<std::vector<DbValue>> m_rows;
  size_t m_pos = 0;
};

class Database;

// What a failed statement says about the file, as far as the user can act on it.
enum class DbErrorKind {
  None,
  DiskFull,     // no room left on the disk (or the file may grow no further)
  ReadOnly,     // the file or its folder may not be written
  Damaged,      // the file is not a database, or its contents are damaged
  Busy,         // another connection held the file past the busy timeout
  Unavailable,  // the file cannot be opened or read at all
  Other,        // a mistake in the statement or the data (no fault of the file)
};
DbErrorKind KindOfError(int sqliteCode);
// The codes of a file refused before use (Database::MarkUnusable): damaged inside, or not a
// database of ours. Both are DbErrorKind::Damaged.
inline constexpr int kDamagedFileCode = 11;   // SQLITE_CORRUPT
inline constexpr int kNotADatabaseCode = 26;  // SQLITE_NOTADB

// Told about every failed statement on the calling thread whose error is the file's
// (any kind but Other); at most one per thread, set and restored by its owner.
using FileFailureObserver = std::function<void(const Database& db)>;
// Sets the calling thread's observer and returns the one it replaces.
const FileFailureObserver* SetFileFailureObserver(const FileFailureObserver* observer);

// A statement prepared once and run many times with fresh values, for bulk writes. It
// belongs to the database that prepared it and must go before the database closes.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Valid() const { return m_stmt != nullptr; }
  // Binds `params` and runs the statement to its end; false (the error kept by the database)
  // when it fails or the statement is not valid.
  bool Run(const DbParams& params);

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  Database* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
};

class Database {
 public:
  Database() = default;
  explicit Database(std::filesystem::path file) : m_file(std::move(file)) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;

  void SetDatabaseFile(std::filesystem::path file) { m_file = std::move(file); }
  const std::filesystem::path& DatabaseFile() const { return m_file; }

  // Connects to an existing file (never creates it).
  bool Connect();
  // Connects read-only to a file that nothing changes while the connection stands: no
  // locks, no journal checks per query. The caller reconnects when the file changed.
  bool ConnectUnchanging();
  // Creates the file (0600) and connects to it; fails when it cannot be created.
  bool CreateDatabaseFile();
  bool Connected() const { return m_db != nullptr; }
  void Close();

  // Runs a statement; false (with the error kept) when it fails.
  bool Execute(std::string_view sql, const DbParams& params = {});
  // Runs a query; nullptr when it fails.
  std::unique_ptr<RecordSet> Query(std::string_view sql, const DbParams& params = {});
  // Runs a query and hands every row to `row` without keeping them; false on failure.
  bool ForEach(std::string_view sql, const DbParams& params,
               const std::function<void(const std::vector<DbValue>&)>& row);
  // The first column of every row as SQLite gives it as text ("" for NULL), read in place: the
  // read of a long list costs no copy per value beside the caller's own.
  bool ForEachText(std::string_view sql, const std::function<void(std::string_view)>& row);

  // Prepares `sql` for many runs; an invalid statement (the error kept) when it fails.
  Statement PrepareStatement(std::string_view sql);

  bool Begin();     // opens a transaction
  bool Commit();    // commits an open transaction; true when none is open
  bool Rollback();  // rolls back an open transaction

  bool Error() const { return m_errorCode != 0; }
  int ErrorCode() const { return m_errorCode; }
  DbErrorKind ErrorKind() const { return KindOfError(m_errorCode); }
  // Leaves the database unconnected for a reason found elsewhere (a file that could not be
  // built, a file refused as damaged): every statement on it then fails with that error.
  void MarkUnusable(int code, std::string message);
  const std::string& ErrorMessage() const { return m_errorMessage; }
  int64_t LastRowID() const;
  int Changes() const;
  // SQLite's data_version: changes when another connection commits to the file.
  int64_t DataVersion();
  sqlite3* Handle() const { return m_db; }

 private:
  bool Open(int flags, const std::string& uri = {});
  bool OpenFailed(int code, std::string message);
  void SetError(int code, std::string message);
  void ClearError() { SetError(0, ""); }
  // Keeps a statement's error and tells the thread's observer when it is the file's.
  void Fail(int code, std::string message);
  bool Prepare(std::string_view sql, const DbParams& params, sqlite3_stmt** stmt);
  bool Bind(sqlite3_stmt* stmt, const DbParams& params);
  friend class Statement;

  std::filesystem::path m_file;
  sqlite3* m_db = nullptr;
  int m_errorCode = 0;
  std::string m_errorMessage;
  // Why the last connection attempt failed; what statements on the unconnected database report.
  int m_openErrorCode = 0;
  std::string m_openErrorMessage;
};

// True when a query gave a record set that stands on a row.
bool IsValidRecordSet(const RecordSet* rs);

}  // namespace platform
