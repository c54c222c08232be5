// A thin RAII layer over the SQLite C interface: connections and prepared
// statements, with errors as values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivora::store {

class Stmt;

class Conn {
 public:
  // Opens `path` read-write (created if missing) with write-ahead logging, a
  // 5000 ms busy timeout and foreign keys on.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements without results.
  Error Exec(std::string_view sql);
  Result<Stmt> Prepare(std::string_view sql);
  // Closes the connection and reports what SQLite said; later calls do nothing.
  Error Close();
  int64_t Changes() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  Error Fail(std::string_view what) const;
  sqlite3* db_;
  friend class Stmt;
};

class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : st_(o.st_), conn_(o.conn_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int idx, std::string_view text);
  Stmt& Bind(int idx, int64_t v);
  Stmt& BindBlob(int idx, ByteView b);
  Stmt& BindNull(int idx);

  // One step: true when a row is ready, false when done, or the error.
  Result<bool> Step();
  // Steps to the end, for statements without results.
  Error Run();
  Error Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  Bytes Blob(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* st, const Conn* conn) : st_(st), conn_(conn) {}
  sqlite3_stmt* st_;
  const Conn* conn_;
  Error bind_err_;
};

}  // namespace kivora::store
