// The program's one database: the append-only log of board frames per room, the
// picture blobs boards reference, and (for the relay server) the mailbox. All
// writes go through one writer task, one transaction per job, so the interface
// and network tasks never wait for the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace kivora::store {

inline constexpr int kSchemaVersion = 2;
inline constexpr size_t kQueueLimit = 64;

// Reported for a job queued after Close: it is not run.
extern const Error kErrClosed;

struct BoardLog {
  Bytes snapshot;              // empty when the room has none
  std::vector<Bytes> frames;   // in insertion order, after the snapshot
};

class Store {
 public:
  // Opens (creating) the database at `path`, migrates the schema and starts
  // the writer task.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs every job already queued, then closes the database. Later calls do
  // nothing and return no error.
  Error Close();

  // Queued writes; the caller does not wait for them.
  void AppendBoardUpdate(const std::string& room, const std::string& origin, int64_t at_ms, ByteView frame);
  void PutMedia(const std::string& room, const std::string& ref, ByteView data, int64_t at_ms);

  // Reads on the caller's thread beside the writer.
  Result<Bytes> GetMedia(const std::string& room, const std::string& ref);  // empty when missing
  Result<BoardLog> LoadBoard(const std::string& room);

  // A write job in its own transaction. With `wait`, blocks until it has run
  // and returns its result; otherwise failures go to OnError.
  using Job = std::function<Error(Conn&)>;
  Error Write(Job fn, bool wait);
  // A read on a pooled connection.
  Error Read(const std::function<Error(Conn&)>& fn);

  // Hears about failed jobs that nobody waits for. Set before the first write.
  std::function<void(const Error&)> OnError;

 private:
  Store() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Brings a database to the current schema; exposed for tests of old files.
Error Migrate(Conn& c);

}  // namespace kivora::store
