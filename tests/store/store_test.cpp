/*
 * Tests the Store end to end: opening and schema migration, per-board update logs with snapshots,
 * media blobs, reporting of failed jobs, closing, queue back-pressure, and durability when the
 * writing process is killed. Each test gets a fresh temporary directory, and Path() names the
 * database file inside it. Write takes a job and a wait flag. With true, the caller gets the job's
 * Error. With false, the call returns at once and a failure goes to OnError. Results are usually
 * checked through a separate Conn after Close, or through a waited barrier job.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "testutil.h"

namespace kivora::store {
namespace {

using kivora::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return (tmp_.path() / "kivora.db").string(); }
  // Records a non-fatal failure and returns nullptr when opening fails, so callers assert on the
  // pointer before using it.
  std::unique_ptr<Store> OpenOk() {
    auto s = Store::Open(Path());
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // Reads the version through its own connection, independent of any open Store.
  int64_t UserVersion() {
    auto c = Conn::Open(Path());
    auto st = (*c)->Prepare("PRAGMA user_version");
    EXPECT_TRUE(*st->Step());
    return st->Int(0);
  }
  TempDir tmp_;
};

TEST_F(StoreTest, MigratesOldVersionsOnly) {
  struct Case {
    int before;
    bool creates_tables;
    int after;
  };
  // Versions 0 and 1 are migrated: tables are created and the version becomes 2. Version 2 is
  // taken as current, so nothing is created even though the file is otherwise empty. Version 7 is
  // left untouched.
  for (const Case& c : {Case{0, true, 2}, Case{1, true, 2}, Case{2, false, 2}, Case{7, false, 7}}) {
    std::filesystem::remove(Path());
    {
      auto conn = Conn::Open(Path());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE((*conn)->Exec("PRAGMA user_version=" + std::to_string(c.before)).ok());
    }
    auto s = OpenOk();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Close().ok());
    EXPECT_EQ(UserVersion(), c.after) << c.before;
    auto conn = Conn::Open(Path());
    // Whether board_update exists tells whether the migration ran.
    auto st = (*conn)->Prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='board_update'");
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0) == 1, c.creates_tables) << c.before;
  }
}

TEST_F(StoreTest, SchemaHasEveryTableAndWal) {
  auto s = OpenOk();
  ASSERT_TRUE(s->Close().ok());
  auto conn = Conn::Open(Path());
  auto st = (*conn)->Prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(*st->Step());
  // Only user tables are counted; SQLite's internal ones are excluded by the name filter.
  EXPECT_EQ(st->Int(0), 22);
  auto wal = (*conn)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*wal->Step());
  EXPECT_EQ(wal->Text(0), "wal");
}

TEST_F(StoreTest, BadFileFailsToOpen) {
  // 4096 bytes of 'x' cannot be read as a database. The second path fails because its parent
  // directory does not exist.
  kivora::testing::WriteFile(Path(), std::string(4096, 'x'));
  EXPECT_FALSE(Store::Open(Path()).ok());
  EXPECT_FALSE(Store::Open((tmp_.path() / "no" / "dir.db").string()).ok());
}

TEST_F(StoreTest, BoardFramesReplayInOrderPerRoom) {
  auto s = OpenOk();
  EXPECT_TRUE(s->LoadBoard("empty")->frames.empty());
  for (int i = 0; i < 100; ++i) {
    Bytes frame = {1, static_cast<uint8_t>(i)};
    // Odd i goes to "odd" and even i to "even", so each board gets 50 frames.
    s->AppendBoardUpdate(i % 2 ? "odd" : "even", "author", 1000 + i, frame);
  }
  s->AppendBoardUpdate("even", "author", 5, Bytes{});  // an empty blob is stored as a blob
  ASSERT_TRUE(s->Close().ok());  // every queued job is committed before Close returns
  auto again = OpenOk();
  auto log = again->LoadBoard("even");
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->frames.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(log->frames[static_cast<size_t>(i)], (Bytes{1, static_cast<uint8_t>(2 * i)}));
  // This frame's at value of 5 is below every other frame's, yet it comes last, so replay follows
  // append order rather than the timestamp.
  EXPECT_TRUE(log->frames.back().empty());
  EXPECT_TRUE(log->snapshot.empty());
}

TEST_F(StoreTest, SnapshotLimitsTheReplay) {
  auto s = OpenOk();
  for (int i = 1; i <= 4; ++i) s->AppendBoardUpdate("r", "a", i, Bytes{static_cast<uint8_t>(i)});
  // With upto_seq 2, LoadBoard returns the snapshot plus only the frames appended after the
  // second. Waiting on this job also puts it behind the four appends.
  ASSERT_TRUE(s->Write([](Conn& c) {
    return c.Exec("INSERT INTO board_snapshot(board_id, upto_seq, at, snapshot) VALUES('r', 2, 0, x'abcd')");
  }, true).ok());
  auto log = s->LoadBoard("r");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->snapshot, (Bytes{0xab, 0xcd}));
  EXPECT_EQ(log->frames, (std::vector<Bytes>{{3}, {4}}));
}

TEST_F(StoreTest, MediaKeepsTheFirstBlob) {
  auto s = OpenOk();
  s->PutMedia("room", "ref1", Bytes{1, 2, 3}, 10);
  // Same room and ref: this second blob is ignored.
  s->PutMedia("room", "ref1", Bytes{9}, 11);
  ASSERT_TRUE(s->Write([](Conn&) { return Error(); }, true).ok());  // a barrier behind both
  EXPECT_EQ(*s->GetMedia("room", "ref1"), (Bytes{1, 2, 3}));
  // A missing blob is an ok result with empty bytes, not an error.
  auto missing = s->GetMedia("room", "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  // Media is keyed by room as well as ref.
  EXPECT_TRUE(s->GetMedia("other", "ref1")->empty());
}

TEST_F(StoreTest, FailedJobRollsBackAndReports) {
  auto s = OpenOk();
  std::atomic<int> reported{0};
  s->OnError = [&](const Error&) { ++reported; };
  const Error boom = Error::New("test: boom");
  // The job's insert is rolled back because it returns an error; the final count of 0 proves it.
  Error got = s->Write([&](Conn& c) {
    EXPECT_TRUE(c.Exec("INSERT INTO settings(k, v) VALUES('a', 'b')").ok());
    return boom;
  }, true);
  EXPECT_TRUE(got.Is(boom));
  (void)s->Write([&](Conn&) { return boom; }, false);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(reported, 1);  // only the job nobody waited for
  auto conn = Conn::Open(Path());
  auto st = (*conn)->Prepare("SELECT count(*) FROM settings");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), 0);
}

TEST_F(StoreTest, CloseTwiceAndWritesAfterClose) {
  auto s = OpenOk();
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  bool ran = false;
  // After Close, Write returns kErrClosed without running the job.
  EXPECT_TRUE(s->Write([&](Conn&) { ran = true; return Error(); }, true).Is(kErrClosed));
  s->AppendBoardUpdate("r", "a", 1, Bytes{1});  // silently not run
  EXPECT_FALSE(ran);
}

TEST_F(StoreTest, ProducersBlockAtTheQueueLimitButAllJobsRun) {
  auto s = OpenOk();
  std::atomic<int> ran{0};
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  // The first job holds the writer so the queue fills up behind it.
  (void)s->Write([gate_f](Conn&) { gate_f.wait(); return Error(); }, false);
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) (void)s->Write([&](Conn&) { ++ran; return Error(); }, false);
  });
  // Gives the producer time to fill the queue and block; no job can run while the first one waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(ran, 1);
  gate.set_value();
  // The join returns only after the writer drains enough of the queue for the blocked producer to
  // finish.
  producer.join();
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(ran, 200);
}

}  // namespace
}  // namespace kivora::store

namespace kivora::store {
namespace {

// A lesson process killed in the middle of writing loses at most what was not
// yet committed; the database opens cleanly and every confirmed frame is there.
TEST_F(StoreTest, KilledWriterLosesNothingConfirmed) {
  // The child reports confirmed frame counts through this pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto s = Store::Open(Path());
    if (!s.ok()) ::_exit(3);
    // Runs until killed. Frame i is 64 + i % 512 bytes long and starts with i, so the parent can
    // check each frame's position and length.
    for (uint32_t i = 0;; ++i) {
      Bytes frame(64 + i % 512, static_cast<uint8_t>(i));
      std::memcpy(frame.data(), &i, sizeof i);
      (*s)->AppendBoardUpdate("room", "author", i, frame);
      // After i = 49, the count 50 is sent, and so on every 50 frames, each only after a waited
      // barrier returns.
      if (i % 50 == 49) {
        // A barrier: every frame before it is committed once it returns.
        if ((*s)->Write([](Conn&) { return Error(); }, true)) ::_exit(4);
        uint32_t done = i + 1;
        if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(5);
      }
    }
  }
  ::close(fds[1]);
  // Reads counts until at least 2000 frames are confirmed or the pipe closes.
  uint32_t confirmed = 0, n = 0;
  while (confirmed < 2000 && ::read(fds[0], &n, sizeof n) == sizeof n) confirmed = n;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  // Exit codes 3 to 5 mean the child stopped itself, so the frames were not cut off by SIGKILL.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
  ASSERT_GE(confirmed, 2000u);

  auto s = OpenOk();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Read([](Conn& c) {
    auto st = c.Prepare("PRAGMA integrity_check");
    if (!st) return st.error();
    auto row = st->Step();
    if (!row || !*row || st->Text(0) != "ok") return Error::New("integrity check failed");
    return Error();
  }).ok());
  auto log = s->LoadBoard("room");
  ASSERT_TRUE(log.ok());
  // Frames appended after the last confirmation may also have been committed, so more than
  // confirmed is allowed.
  ASSERT_GE(log->frames.size(), confirmed);
  for (uint32_t i = 0; i < log->frames.size(); ++i) {
    const Bytes& f = log->frames[i];
    uint32_t got;
    ASSERT_EQ(f.size(), 64 + i % 512);
    std::memcpy(&got, f.data(), sizeof got);
    ASSERT_EQ(got, i);  // in order, none missing in between
  }
}

}  // namespace
}  // namespace kivora::store
