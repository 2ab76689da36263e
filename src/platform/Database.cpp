/*
 * Runs SQL on one SQLite file and keeps the outcome of the last statement. Open makes the
 * connection and reads the schema at once; after that Execute, ForEach, ForEachText and Query go
 * through Prepare, which compiles the SQL and binds the values, then step to the end and leave
 * either a cleared error or one kept by Fail. Fail also tells the calling thread's observer. The
 * reason for a failed open is kept apart, so that Prepare can report it later. A Statement is
 * compiled once by its Database and uses that object's Bind and error state on every run.
 */
#include "platform/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/Text.h"

namespace platform {
namespace {
// Field and IdxField return references, so their NULL must outlive the call.
const DbValue kNull;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kNotConnected = SQLITE_MISUSE;
// The header repeats these two codes as plain numbers and does not include sqlite3.h.
static_assert(kDamagedFileCode == SQLITE_CORRUPT && kNotADatabaseCode == SQLITE_NOTADB);

// Not owned: the observer must live until it is replaced on the same thread.
thread_local const FileFailureObserver* t_observer = nullptr;

// Whether a failed write of `file` is for want of room: SQLite says so itself for ENOSPC, but
// a quota or the file size limit (EDQUOT, EFBIG) shows only as a write error, and its errno
// may be gone by the time the statement fails. Then the disk and the limit are asked.
bool NoRoom(sqlite3* db, const std::filesystem::path& file) {
  const int systemErrno = sqlite3_system_errno(db);
  if (systemErrno == ENOSPC || systemErrno == EFBIG || systemErrno == EDQUOT) return true;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  struct statvfs disk {};
  constexpr uint64_t kNearlyFull = uint64_t{1} << 20;
  return statvfs(file.parent_path().c_str(), &disk) == 0 && uint64_t{disk.f_bavail} * disk.f_frsize < kNearlyFull;
}
}  // namespace

// The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff
// is 10, SQLITE_IOERR.
DbErrorKind KindOfError(int sqliteCode) {
  switch (sqliteCode & 0xff) {
    case SQLITE_OK: return DbErrorKind::None;
    case SQLITE_FULL: return DbErrorKind::DiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return DbErrorKind::ReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return DbErrorKind::Damaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return DbErrorKind::Busy;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOLFS:
    case SQLITE_PROTOCOL:
    case SQLITE_MISUSE: return DbErrorKind::Unavailable;
    default: return DbErrorKind::Other;
  }
}

const FileFailureObserver* SetFileFailureObserver(const FileFailureObserver* observer) {
  const FileFailureObserver* previous = t_observer;
  t_observer = observer;
  return previous;
}

std::string DbValue::StringValue() const {
  struct V {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      snprintf(buf, sizeof buf, "%.15g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& b) const { return b.bytes; }
  };
  return std::visit(V{}, m_v);
}

int64_t DbValue::IntegerValue() const {
  if (auto* i = std::get_if<int64_t>(&m_v)) return *i;
  if (auto* d = std::get_if<double>(&m_v)) return static_cast<int64_t>(*d);
  if (IsNull()) return 0;
  return text::IntVal(StringValue());
}

double DbValue::DoubleValue() const {
  if (auto* i = std::get_if<int64_t>(&m_v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&m_v)) return *d;
  if (IsNull()) return 0.0;
  return text::Val(StringValue());
}

const DbValue& RecordSet::Field(std::string_view name) const {
  if (AtEnd()) return kNull;
  for (size_t i = 0; i < m_columns.size(); ++i)
    if (text::Equal(m_columns[i], name)) return m_rows[m_pos][i];
  return kNull;
}

const DbValue& RecordSet::IdxField(size_t index) const {
  // Index 0 must be refused here, since index - 1 would wrap to a huge value.
  if (AtEnd() || index < 1 || index > m_columns.size()) return kNull;
  return m_rows[m_pos][index - 1];
}

Database::~Database() { Close(); }

// The source gives up its handle, so only one of the two closes it. A Statement holds the address
// of its Database, so none should be alive across a move.
Database::Database(Database&& o) noexcept
    : m_file(std::move(o.m_file)),
      m_db(o.m_db),
      m_errorCode(o.m_errorCode),
      m_errorMessage(std::move(o.m_errorMessage)),
      m_openErrorCode(o.m_openErrorCode),
      m_openErrorMessage(std::move(o.m_openErrorMessage)) {
  o.m_db = nullptr;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    Close();
    m_file = std::move(o.m_file);
    m_db = o.m_db;
    o.m_db = nullptr;
    m_errorCode = o.m_errorCode;
    m_errorMessage = std::move(o.m_errorMessage);
    m_openErrorCode = o.m_openErrorCode;
    m_openErrorMessage = std::move(o.m_openErrorMessage);
  }
  return *this;
}

void Database::Close() {
  if (m_db != nullptr) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
}

void Database::SetError(int code, std::string message) {
  m_errorCode = code;
  m_errorMessage = std::move(message);
}

// Must run before another statement on the connection, as it reads SQLite's last error there.
// Extended codes are switched off in Open, so the code is only SQLITE_IOERR and the write case has
// to be asked for.
void Database::Fail(int code, std::string message) {
  // A write that failed for want of room is a full disk to the user.
  if ((code & 0xff) == SQLITE_IOERR && m_db != nullptr && sqlite3_extended_errcode(m_db) == SQLITE_IOERR_WRITE &&
      NoRoom(m_db, m_file)) {
    code = SQLITE_FULL;
    message = sqlite3_errstr(SQLITE_FULL);
  }
  SetError(code, std::move(message));
  if (t_observer != nullptr && *t_observer && ErrorKind() != DbErrorKind::Other) (*t_observer)(*this);
}

void Database::MarkUnusable(int code, std::string message) {
  Close();
  OpenFailed(code, std::move(message));
}

bool Database::Open(int flags, const std::string& uri) {
  // SQLite's memory statistics take one process-wide lock per allocation, which queries
  // on many threads would wait on; nothing here reads them. Set before SQLite starts.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  Close();
  if (m_file.empty()) return OpenFailed(SQLITE_CANTOPEN, "no database file");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.empty() ? m_file.c_str() : uri.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite mostly hands back a handle even when opening fails; it carries the message, which
    // must be copied before the handle is closed.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return OpenFailed(rc, std::move(message));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 0);
  m_db = db;
  // Opening is lazy in SQLite: read the schema now so that a file that is not a
  // database fails here, as a failed connection.
  if (!Execute("SELECT count(*) FROM sqlite_master")) {
    int code = m_errorCode;
    std::string msg = m_errorMessage;
    Close();
    return OpenFailed(code, std::move(msg));
  }
  // From here on a Close leaves no old reason behind, and statements then report "database is not
  // connected".
  m_openErrorCode = 0;
  m_openErrorMessage.clear();
  ClearError();
  return true;
}

// Uses SetError, not Fail, so it does not itself tell the observer; Prepare does when a later
// statement meets this reason.
bool Database::OpenFailed(int code, std::string message) {
  m_openErrorCode = code;
  m_openErrorMessage = message;
  SetError(code, std::move(message));
  return false;
}

bool Database::Connect() { return Open(SQLITE_OPEN_READWRITE); }

bool Database::ConnectUnchanging() {
  std::string uri = "file:";
  for (char c : m_file.string()) {
    // In a URI these would start an escape, the query or the fragment: "a#1.db" becomes
    // "a%231.db".
    if (c == '%' || c == '?' || c == '#') {
      static const char* kHex = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  return Open(SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, uri);
}

bool Database::CreateDatabaseFile() {
  if (!m_file.empty()) {
    // Made here first so the file starts with mode 0600 rather than SQLite's default. Without
    // O_TRUNC an existing file keeps its contents and mode; an empty one is a valid new database.
    // A failure shows in the Open below.
    int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  return Open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// On success the caller owns *stmt and must finalize it; on failure it is null and the error is
// kept. Only the first statement in `sql` is compiled, as no tail is asked for.
bool Database::Prepare(std::string_view sql, const DbParams& params, sqlite3_stmt** stmt) {
  *stmt = nullptr;
  if (m_db == nullptr) {
    // Statements on a file that could not be opened say why it could not.
    const DbErrorKind why = KindOfError(m_openErrorCode);
    if (why == DbErrorKind::None || why == DbErrorKind::Other) Fail(kNotConnected, "database is not connected");
    else Fail(m_openErrorCode, m_openErrorMessage);
    return false;
  }
  int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), stmt, nullptr);
  if (rc != SQLITE_OK) {
    Fail(rc, sqlite3_errmsg(m_db));
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    return false;
  }
  if (!Bind(*stmt, params)) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    return false;
  }
  return true;
}

// The type is asked first, as a conversion could change it, and the length after the data call.
// Using the length keeps zero bytes inside text and blobs.
static DbValue ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return DbValue(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return DbValue(sqlite3_column_double(stmt, i));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      return DbValue(Blob{std::string(static_cast<const char*>(p), static_cast<size_t>(n))});
    }
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_column_text(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      return DbValue(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
    }
    default: return DbValue();
  }
}

// `values` is reused, so a row is valid only during its call. Rows handed out before a failure are
// not taken back; the false result tells that the list is incomplete.
bool Database::ForEach(std::string_view sql, const DbParams& params,
                       const std::function<void(const std::vector<DbValue>&)>& row) {
  sqlite3_stmt* stmt = nullptr;
  if (!Prepare(sql, params, &stmt)) return false;
  const int n = sqlite3_column_count(stmt);
  std::vector<DbValue> values(static_cast<size_t>(n));
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = ColumnValue(stmt, i);
    if (row) row(values);
  }
  bool ok = rc == SQLITE_DONE;
  if (ok) ClearError();
  else Fail(rc, sqlite3_errmsg(m_db));
  sqlite3_finalize(stmt);
  return ok;
}

bool Database::ForEachText(std::string_view sql, const std::function<void(std::string_view)>& row) {
  sqlite3_stmt* stmt = nullptr;
  if (!Prepare(sql, {}, &stmt)) return false;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int type = sqlite3_column_type(stmt, 0);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      row(ColumnValue(stmt, 0).StringValue());  // as StringValue writes a number
      continue;
    }
    // Points into SQLite's memory, which the next step may free or overwrite: `row` must copy what
    // it keeps.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    row(text == nullptr ? std::string_view() : std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
  }
  const bool ok = rc == SQLITE_DONE;
  if (ok) ClearError();
  else Fail(rc, sqlite3_errmsg(m_db));
  sqlite3_finalize(stmt);
  return ok;
}

bool Database::Execute(std::string_view sql, const DbParams& params) { return ForEach(sql, params, nullptr); }

// No rows give a record set at its end; nullptr means failure, also when some rows had been read.
std::unique_ptr<RecordSet> Database::Query(std::string_view sql, const DbParams& params) {
  sqlite3_stmt* stmt = nullptr;
  if (!Prepare(sql, params, &stmt)) return nullptr;
  auto rs = std::make_unique<RecordSet>();
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) rs->m_columns.emplace_back(sqlite3_column_name(stmt, i));
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<DbValue> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(ColumnValue(stmt, i));
    rs->m_rows.push_back(std::move(values));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    Fail(rc, sqlite3_errmsg(m_db));
    return nullptr;
  }
  ClearError();
  return rs;
}

// IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at the
// first write. Transactions do not nest: a second Begin fails.
bool Database::Begin() { return Execute("BEGIN IMMEDIATE"); }

bool Database::Commit() {
  if (m_db != nullptr && sqlite3_get_autocommit(m_db) != 0) return true;
  return Execute("COMMIT");
}

// SQLite itself rolls back after some errors, such as a full disk, and a ROLLBACK would then fail.
// One that does run clears the kept error, so read the error first.
bool Database::Rollback() {
  if (m_db != nullptr && sqlite3_get_autocommit(m_db) != 0) return true;
  return Execute("ROLLBACK");
}

int64_t Database::LastRowID() const { return m_db ? sqlite3_last_insert_rowid(m_db) : 0; }

int Database::Changes() const { return m_db ? sqlite3_changes(m_db) : 0; }

// Compare only with an earlier value from this same connection; -1 means the query failed.
int64_t Database::DataVersion() {
  auto rs = Query("PRAGMA data_version");
  return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
}

bool IsValidRecordSet(const RecordSet* rs) { return rs != nullptr && !rs->AtEnd(); }

bool Database::Bind(sqlite3_stmt* stmt, const DbParams& params) {
  int rc = SQLITE_OK;
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameters count from 1: params[0] is ?1. Too many values fail with SQLITE_RANGE;
    // placeholders without a value stay NULL.
    const int idx = static_cast<int>(i) + 1;
    const auto& raw = params[i].Raw();
    if (auto* iv = std::get_if<int64_t>(&raw)) rc = sqlite3_bind_int64(stmt, idx, *iv);
    else if (auto* dv = std::get_if<double>(&raw)) rc = sqlite3_bind_double(stmt, idx, *dv);
    else if (auto* sv = std::get_if<std::string>(&raw))
      rc = sqlite3_bind_text64(stmt, idx, sv->data(), sv->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* bv = std::get_if<Blob>(&raw))
      rc = sqlite3_bind_blob64(stmt, idx, bv->bytes.data(), bv->bytes.size(), SQLITE_TRANSIENT);
    else rc = sqlite3_bind_null(stmt, idx);
    if (rc != SQLITE_OK) {
      SetError(rc, sqlite3_errmsg(m_db));
      return false;
    }
  }
  return true;
}

Statement Database::PrepareStatement(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (!Prepare(sql, {}, &stmt)) return {};
  ClearError();
  return Statement(this, stmt);
}

Statement::~Statement() {
  if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
}

Statement::Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) { other.m_stmt = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
    m_db = other.m_db;
    m_stmt = other.m_stmt;
    other.m_stmt = nullptr;
  }
  return *this;
}

bool Statement::Run(const DbParams& params) {
  if (m_stmt == nullptr || m_db == nullptr) return false;
  // Values can only be bound to a statement that is reset. Its result repeats the last run's
  // error, already reported, and is ignored.
  sqlite3_reset(m_stmt);
  // A reset keeps old values; without this a shorter `params` would run with some from the run
  // before.
  sqlite3_clear_bindings(m_stmt);
  if (!m_db->Bind(m_stmt, params)) return false;
  int rc;
  while ((rc = sqlite3_step(m_stmt)) == SQLITE_ROW) {
  }
  // Resetting at once lets go of locks; after a failed step the connection still holds that error
  // for the lines below.
  sqlite3_reset(m_stmt);
  if (rc != SQLITE_DONE) {
    m_db->Fail(rc, sqlite3_errmsg(m_db->m_db));
    return false;
  }
  m_db->ClearError();
  return true;
}

}  // namespace platform
