/*
 * Wraps SQLite behind Conn and Stmt. Conn::Open opens and configures a handle, and Prepare hands
 * out a Stmt that keeps a pointer to its Conn for error text, so a Stmt must be finalized before
 * its Conn closes. Bind calls chain and keep only their first failure, which Step then returns
 * without running the statement. Column readers copy the data out, so the copies stay valid after
 * the next Step or Reset.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

namespace kivora::store {

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle whose message is more specific than the bare code;
    // closing a null handle does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error::New("store: " + path + " açılamadı: " + msg);
  }
  std::unique_ptr<Conn> c(new Conn(db));
  // Waits up to 5000 ms for locks held by other connections on the same file, such as the Store's
  // reader pool, before failing with a busy error.
  sqlite3_busy_timeout(db, 5000);
  // With the write-ahead log, NORMAL syncs at checkpoints only: a killed process
  // loses nothing committed, only a power cut can take the last transactions.
  if (Error e = c->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")) return e;
  return c;
}

// Any close error is dropped here; call Close first to see it.
Conn::~Conn() { (void)Close(); }

Error Conn::Fail(std::string_view what) const {
  return Error::New("store: " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Error Conn::Exec(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // sqlite3_exec can fail without setting a message, hence the fallback text.
    std::string text = msg ? msg : "bilinmeyen hata";
    sqlite3_free(msg);
    return Error::New(text);
  }
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Passing the length lets the view lack a terminator; only the first statement in `sql` is
  // compiled and the rest is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    return Fail("hazırlanamadı");
  }
  return Stmt(st, this);
}

Error Conn::Close() {
  if (db_ == nullptr) return {};
  // sqlite3_close fails while any statement from this handle is still unfinalized; db_ then stays
  // set, so Close can be retried.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Error::New(std::string("store: kapatılamadı: ") + sqlite3_errstr(rc));
  db_ = nullptr;
  return {};
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::Bind(int idx, std::string_view text) {
  if (sqlite3_bind_text(st_, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK &&
      bind_err_.ok()) {
    bind_err_ = conn_->Fail("bağlanamadı");
  }
  return *this;
}

Stmt& Stmt::Bind(int idx, int64_t v) {
  if (sqlite3_bind_int64(st_, idx, v) != SQLITE_OK && bind_err_.ok()) bind_err_ = conn_->Fail("bağlanamadı");
  return *this;
}

Stmt& Stmt::BindBlob(int idx, ByteView b) {
  // An empty blob must still be a blob, not NULL: NOT NULL columns hold it.
  static const uint8_t kEmpty = 0;
  // A null pointer would bind SQL NULL, so an empty view is given a one-byte static with length 0.
  const void* p = b.empty() ? &kEmpty : b.data();
  if (sqlite3_bind_blob64(st_, idx, p, b.size(), SQLITE_TRANSIENT) != SQLITE_OK && bind_err_.ok()) {
    bind_err_ = conn_->Fail("bağlanamadı");
  }
  return *this;
}

Stmt& Stmt::BindNull(int idx) {
  sqlite3_bind_null(st_, idx);
  return *this;
}

Result<bool> Stmt::Step() {
  // A bind failure stops the statement from running at all and stays until Reset.
  if (bind_err_) return bind_err_;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->Fail("çalıştırılamadı");
}

Error Stmt::Run() {
  // Any rows produced are stepped past and discarded.
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

Error Stmt::Reset() {
  // Bindings go back to NULL after this, so every parameter must be bound again before the next
  // Step.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bind_err_ = Error();
  return {};
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const {
  // The text is fetched before its length, the order SQLite needs for the byte count to match. A
  // NULL column and empty text both come back as an empty string; IsNull tells them apart.
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Bytes Stmt::Blob(int col) const {
  const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  // A zero-length blob also yields a null pointer, so empty and NULL both give empty Bytes.
  return p ? Bytes(p, p + n) : Bytes();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

}  // namespace kivora::store
