/*
 * Sends every write through one writer connection on a background task. Write queues a job and
 * blocks while the queue is full. RunWriter takes jobs in order and runs each in its own immediate
 * transaction, then hands the result back through a promise or passes the failure to OnError.
 * Reads run beside the writer on up to kReadPool pooled connections, opened on first need against
 * the same file. Close stops new writes, lets the writer finish what is queued, then drops the
 * idle readers and closes the writer.
 */
#include "store/store.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/task.h"
#include "store/schema.h"

namespace kivora::store {

const Error kErrClosed = Error::New("store: kapalı");

namespace {
constexpr size_t kReadPool = 4;
}

struct Store::Impl {
  std::string path;
  std::unique_ptr<Conn> writer;

  // mu guards queue and closed; pool_mu separately guards idle and open_readers.
  std::mutex mu;
  std::condition_variable not_full, not_empty;
  struct Job {
    Store::Job fn;
    std::shared_ptr<std::promise<Error>> reply;
  };
  std::deque<Job> queue;
  bool closed = false;
  bool close_done = false;
  Error close_result;
  TaskGroup task;

  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::vector<std::unique_ptr<Conn>> idle;
  // Counts reader connections created, idle or in use, and never exceeds kReadPool.
  size_t open_readers = 0;

  void RunWriter(const std::function<void(const Error&)>& on_error);
  Error RunJob(Job& job);
};

Error Migrate(Conn& c) {
  auto st = c.Prepare("PRAGMA user_version");
  if (!st) return st.error();
  auto row = st->Step();
  if (!row) return row.error();
  // For a new file user_version is 0, so the schema runs and the version is then set to
  // kSchemaVersion; a stored version above 1 skips both steps.
  int64_t version = *row ? st->Int(0) : 0;
  if (version > 1) return {};
  if (Error e = c.Exec(kSchema)) return Error::Wrap(e, "store: şema: " + e.Text());
  return c.Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto conn = Conn::Open(path);
  if (!conn) return conn.error();
  if (Error e = Migrate(**conn)) {
    (void)(*conn)->Close();
    return e;
  }
  std::unique_ptr<Store> s(new Store());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->path = path;
  s->impl_->writer = std::move(*conn);
  Impl* impl = s->impl_.get();
  Store* self = s.get();
  // RunWriter holds a reference to self->OnError, not a copy, so each failure uses whatever
  // OnError holds at that moment.
  impl->task.Go([impl, self] { impl->RunWriter(self->OnError); });
  return s;
}

Store::~Store() { (void)Close(); }

Error Store::Impl::RunJob(Job& job) {
  // IMMEDIATE takes the write lock at the start, so a job is not refused partway through when it
  // first writes.
  if (Error e = writer->Exec("BEGIN IMMEDIATE")) return e;
  Error err = job.fn(*writer);
  if (err) {
    (void)writer->Exec("ROLLBACK");
    return err;
  }
  // A failed COMMIT can leave the transaction open; the rollback ends it so the next BEGIN
  // succeeds.
  if (Error e = writer->Exec("COMMIT")) {
    (void)writer->Exec("ROLLBACK");
    return e;
  }
  return {};
}

void Store::Impl::RunWriter(const std::function<void(const Error&)>& on_error) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      not_empty.wait(lock, [&] { return closed || !queue.empty(); });
      // After Close the loop keeps running queued jobs until none remain, so writes accepted
      // before Close are still committed.
      if (queue.empty()) return;  // closed and drained
      job = std::move(queue.front());
      queue.pop_front();
    }
    // Popping frees a slot, so one Write blocked on a full queue can go ahead.
    not_full.notify_one();
    Error err = RunJob(job);
    // A waited job gets its error only through the promise; a fire-and-forget failure reaches only
    // on_error and is lost when none is set.
    if (job.reply) {
      job.reply->set_value(err);
    } else if (err && on_error) {
      on_error(err);
    }
  }
}

Error Store::Write(Job fn, bool wait) {
  auto reply = wait ? std::make_shared<std::promise<Error>>() : nullptr;
  std::future<Error> result;
  if (reply) result = reply->get_future();
  {
    std::unique_lock lock(impl_->mu);
    // Blocks while kQueueLimit jobs are waiting. With wait true it returns only after the job
    // commits or rolls back, so calling it that way from inside a job would leave the writer task
    // waiting on itself.
    impl_->not_full.wait(lock, [&] { return impl_->closed || impl_->queue.size() < kQueueLimit; });
    if (impl_->closed) return kErrClosed;
    impl_->queue.push_back({std::move(fn), reply});
  }
  impl_->not_empty.notify_one();
  if (!reply) return {};
  return result.get();
}

Error Store::Close() {
  if (!impl_) return {};
  {
    std::lock_guard lock(impl_->mu);
    // A repeated Close returns no error and does not report the first close's result.
    if (impl_->closed) return {};
    impl_->closed = true;
  }
  impl_->not_empty.notify_all();
  impl_->not_full.notify_all();
  // The writer must finish draining before its connection is closed below.
  impl_->task.Wait();
  {
    std::lock_guard lock(impl_->pool_mu);
    impl_->idle.clear();
  }
  return impl_->writer->Close();
}

Error Store::Read(const std::function<Error(Conn&)>& fn) {
  std::unique_ptr<Conn> conn;
  {
    std::unique_lock lock(impl_->pool_mu);
    // Waits until an idle connection exists or fewer than kReadPool are open; with four open and
    // all busy, a fifth Read blocks.
    impl_->pool_cv.wait(lock, [&] { return !impl_->idle.empty() || impl_->open_readers < kReadPool; });
    if (!impl_->idle.empty()) {
      conn = std::move(impl_->idle.back());
      impl_->idle.pop_back();
    } else {
      // The slot is reserved under the lock and the file opened outside it; if the open fails the
      // slot is handed back.
      ++impl_->open_readers;
    }
  }
  if (!conn) {
    auto opened = Conn::Open(impl_->path);
    if (!opened) {
      std::lock_guard lock(impl_->pool_mu);
      --impl_->open_readers;
      impl_->pool_cv.notify_one();
      return opened.error();
    }
    conn = std::move(*opened);
  }
  Error err = fn(*conn);
  {
    std::lock_guard lock(impl_->pool_mu);
    // The connection returns to the pool even when fn failed.
    impl_->idle.push_back(std::move(conn));
  }
  impl_->pool_cv.notify_one();
  return err;
}

void Store::AppendBoardUpdate(const std::string& room, const std::string& origin, int64_t at_ms, ByteView frame) {
  // The frame is copied because the job runs later on the writer task, after the caller's view may
  // be gone.
  Bytes data(frame.begin(), frame.end());
  (void)Write(
      [room, origin, at_ms, data = std::move(data)](Conn& c) {
        auto st = c.Prepare("INSERT INTO board_update(board_id, origin, at, update_blob) VALUES(?,?,?,?)");
        if (!st) return st.error();
        st->Bind(1, room).Bind(2, origin).Bind(3, at_ms).BindBlob(4, data);
        return st->Run();
      },
      false);
}

void Store::PutMedia(const std::string& room, const std::string& ref, ByteView data, int64_t at_ms) {
  Bytes blob(data.begin(), data.end());
  (void)Write(
      [room, ref, at_ms, blob = std::move(blob)](Conn& c) {
        // OR IGNORE keeps the first data stored for a (board_id, ref); putting the same ref again
        // changes nothing.
        auto st = c.Prepare("INSERT OR IGNORE INTO media(board_id, ref, data, at) VALUES(?,?,?,?)");
        if (!st) return st.error();
        st->Bind(1, room).Bind(2, ref).BindBlob(3, blob).Bind(4, at_ms);
        return st->Run();
      },
      false);
}

Result<Bytes> Store::GetMedia(const std::string& room, const std::string& ref) {
  Bytes out;
  Error err = Read([&](Conn& c) -> Error {
    auto st = c.Prepare("SELECT data FROM media WHERE board_id=? AND ref=?");
    if (!st) return st.error();
    st->Bind(1, room).Bind(2, ref);
    auto row = st->Step();
    if (!row) return row.error();
    // A missing ref gives empty Bytes, the same as a stored empty blob.
    if (*row) out = st->Blob(0);
    return {};
  });
  if (err) return err;
  return out;
}

Result<BoardLog> Store::LoadBoard(const std::string& room) {
  BoardLog log;
  Error err = Read([&](Conn& c) -> Error {
    // With no snapshot, upto stays 0 and every update is returned. With a snapshot up to seq 40,
    // only updates from seq 41 on are returned, in seq order.
    int64_t upto = 0;
    {
      auto st = c.Prepare("SELECT upto_seq, snapshot FROM board_snapshot WHERE board_id=?");
      if (!st) return st.error();
      st->Bind(1, room);
      auto row = st->Step();
      if (!row) return row.error();
      if (*row) {
        upto = st->Int(0);
        log.snapshot = st->Blob(1);
      }
    }
    auto st = c.Prepare("SELECT update_blob FROM board_update WHERE board_id=? AND seq>? ORDER BY seq");
    if (!st) return st.error();
    st->Bind(1, room).Bind(2, upto);
    for (;;) {
      auto row = st->Step();
      if (!row) return row.error();
      if (!*row) return {};
      log.frames.push_back(st->Blob(0));
    }
  });
  if (err) return err;
  return log;
}

}  // namespace kivora::store
