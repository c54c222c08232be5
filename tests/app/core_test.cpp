#include "app/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "i18n/i18n.h"
#include "testutil.h"

namespace kivora::app {
namespace {

using kivora::testing::ReadFile;
using kivora::testing::TempDir;
using kivora::testing::WriteFile;

class CoreTest : public ::testing::Test {
 protected:
  void TearDown() override { i18n::SetLang("tr"); }

  std::unique_ptr<Core> Make(const std::filesystem::path& dir) {
    Logger log([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    }, LogLevel::kDebug);
    auto c = NewCore(ctx_.Token(), dir, log);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }
  void Command(Core& c, std::string kind, std::string arg = "", std::string opt = "") {
    c.bus->Publish(kTopicUI, msg::Command{std::move(kind), std::move(arg), std::move(opt)});
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  TempDir tmp_;
  CancelSource ctx_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(CoreTest, CreatesPrivateDataDirectory) {
  auto dir = tmp_.path() / "cfg" / "kivora";
  auto c = Make(dir);
  ASSERT_TRUE(c);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CoreTest, FailsWhenTheDirectoryCannotBeMade) {
  WriteFile(tmp_.path() / "file", "x");
  auto c = NewCore(ctx_.Token(), tmp_.path() / "file" / "kivora", Logger());
  EXPECT_FALSE(c.ok());
}

TEST_F(CoreTest, OpensTheDatabaseAndFailsWhenItCannot) {
  {
    auto c = Make(tmp_.path() / "ok");
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "ok" / "kivora.db"));
  }
  std::filesystem::create_directories(tmp_.path() / "bad" / "kivora.db");
  EXPECT_FALSE(NewCore(ctx_.Token(), tmp_.path() / "bad", Logger()).ok());
}

TEST_F(CoreTest, ReadsSettingsAtStart) {
  auto dir = tmp_.path();
  WriteFile(dir / "relay", std::string(513, 'r'));
  WriteFile(dir / "name", "  Ayşe\u200b   Hoca \n");
  WriteFile(dir / "favorites", "a\n\n  b  \na\n" + std::string(129, 'x') + "\n" + std::string(128, 'y'));
  WriteFile(dir / "memo", "  plan  ");
  WriteFile(dir / "lang", "en");
  auto c = Make(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Relay, "");
  EXPECT_EQ(c->Name(), "Ayşe Hoca");
  EXPECT_EQ(c->Start.Favorites, (std::set<std::string>{"a", "b", std::string(128, 'y')}));
  EXPECT_EQ(c->Start.Memo, "plan");
  EXPECT_EQ(i18n::Lang(), "en");
}

TEST_F(CoreTest, RelayFileAtExactlyTheCapIsUsed) {
  WriteFile(tmp_.path() / "relay", std::string(512, 'r'));
  auto c = Make(tmp_.path());
  EXPECT_EQ(c->Relay, std::string(512, 'r'));
}

TEST_F(CoreTest, LangFileIsNotTrimmed) {
  struct Case {
    std::string file, want;
  };
  for (const Case& cs : {Case{"en\n", "tr"}, Case{"en", "en"}, Case{"123456789", "tr"}}) {
    WriteFile(tmp_.path() / "lang", cs.file);
    auto c = Make(tmp_.path());
    EXPECT_EQ(i18n::Lang(), cs.want) << cs.file;
  }
}

TEST_F(CoreTest, SettingsCommandsWriteFiles) {
  auto c = Make(tmp_.path());
  ASSERT_TRUE(c);
  Command(*c, "ui.memo", "plan A");
  Command(*c, "ui.memo", std::string(16385, 'm'));  // over the cap: ignored
  Command(*c, "ui.favorites", "x\ny");
  Command(*c, "ui.terms.accept", "1");
  Command(*c, "ui.lang", "EN");
  EXPECT_EQ(ReadFile(tmp_.path() / "memo"), "plan A");
  EXPECT_EQ(ReadFile(tmp_.path() / "favorites"), "x\ny");
  EXPECT_EQ(ReadFile(tmp_.path() / "terms"), "1");
  EXPECT_EQ(ReadFile(tmp_.path() / "lang"), "tr");
  Command(*c, "ui.lang", "en");
  EXPECT_EQ(i18n::Lang(), "en");
  EXPECT_EQ(ReadFile(tmp_.path() / "lang"), "en");
  Command(*c, "ui.memo", std::string(16384, 'm'));
  EXPECT_EQ(ReadFile(tmp_.path() / "memo").size(), 16384u);
}

TEST_F(CoreTest, NameIsSanitisedAndEmptyNamesAreNotWritten) {
  auto c = Make(tmp_.path());
  Command(*c, "ui.name", "\u200b\u200c");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "name"));
  Command(*c, "ui.name", "  Mehmet \t Bey ");
  EXPECT_EQ(c->Name(), "Mehmet Bey");
  EXPECT_EQ(ReadFile(tmp_.path() / "name"), "Mehmet Bey");
}

TEST_F(CoreTest, FailedWritesWarnAndKeepTheValue) {
  auto c = Make(tmp_.path());
  // A directory where the file belongs makes the final rename fail, even for root.
  std::filesystem::create_directories(tmp_.path() / "name" / "inside");
  std::filesystem::create_directories(tmp_.path() / "memo" / "inside");
  Command(*c, "ui.name", "Zeynep");
  Command(*c, "ui.memo", "plan");
  EXPECT_EQ(c->Name(), "Zeynep");
  EXPECT_NE(Log().find("ad yazılamadı"), std::string::npos);
  EXPECT_NE(Log().find("plan defteri yazılamadı"), std::string::npos);
}

TEST_F(CoreTest, UnknownAndOtherValuesAreIgnored) {
  auto c = Make(tmp_.path());
  Command(*c, "ui.quickcheck", "page1");
  c->bus->Publish(kTopicUI, 42);
  EXPECT_NE(Log().find("msg=\"ui komutu\" kind=ui.quickcheck"), std::string::npos);
}

TEST_F(CoreTest, EveryCatalogueCommandReachesAHandler) {
  auto c = Make(tmp_.path());
  for (const char* kind :
       {"ui.mic", "ui.camera", "ui.screen", "ui.undo", "ui.redo", "ui.hand", "ui.request", "ui.floor.give",
        "ui.floor.take", "ui.lesson.start", "ui.lesson.end", "ui.policy", "ui.invite", "ui.room.lock",
        "ui.board.invite", "ui.board.kick", "ui.board.leave", "ui.board.eraseown", "ui.doc.move",
        "ui.media.want", "ui.file.accept", "ui.file.reject", "ui.file.show", "ui.stage.add", "ui.stage.remove",
        "ui.setup.skip", "ui.uninstall"}) {
    Command(*c, kind);
    EXPECT_EQ(Log().find(std::string("msg=\"ui komutu\" kind=") + kind + "\n"), std::string::npos) << kind;
  }
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "setup-skip"));
}

}  // namespace
}  // namespace kivora::app

namespace kivora::app {

// Reaches the ticker step directly so expiry can be driven by a chosen time.
class CoreTestAccess {
 public:
  static void Tick(Core& c, TimePoint now) { c.tick(now); }
};

namespace {

TEST_F(CoreTest, TickerPublishesExpiryEventsInOrder) {
  auto c = Make(tmp_.path());
  std::vector<authz::Event> seen;
  c->bus->Subscribe(kTopicAuthz, [&](const std::any& v) {
    if (auto* ev = std::any_cast<authz::Event>(&v)) seen.push_back(*ev);
  });
  auto r1 = c->Authz->NewRequest("mic", "P", "H", "P", std::chrono::nanoseconds(0), "");
  auto r2 = c->Authz->NewRequest("cam", "P", "H", "P", std::chrono::nanoseconds(0), "");
  CoreTestAccess::Tick(*c, authz::Manager::SystemClock() + std::chrono::seconds(61));
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& ev : seen) EXPECT_EQ(ev.Kind, "timeout");
  EXPECT_EQ(c->Authz->Get(r1.ID)->State, "timedout");
  EXPECT_EQ(c->Authz->Get(r2.ID)->State, "timedout");
}

TEST_F(CoreTest, HostOnlyFloorCommandsDoNothingOnALearner) {
  auto c = Make(tmp_.path());
  auto r = c->Authz->NewRequest("mic", "P", "H", "P", std::chrono::nanoseconds(0), "");
  ASSERT_TRUE(c->Authz->Approve(r.ID, std::chrono::nanoseconds(0)).ok());
  Command(*c, "ui.floor.take", "P");
  Command(*c, "ui.floor.give", "P");
  EXPECT_EQ(c->Authz->Get(r.ID)->State, "active");
}

}  // namespace
}  // namespace kivora::app

namespace kivora::app {
namespace {

TEST_F(CoreTest, IdentityIsCreatedOnceAndKept) {
  std::string id;
  {
    auto c = Make(tmp_.path());
    ASSERT_TRUE(c);
    id = c->MeID;
    EXPECT_TRUE(identity::IsPersonID(id));
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = Make(tmp_.path());
  EXPECT_EQ(again->MeID, id);
}

TEST_F(CoreTest, CorruptIdentityFailsStartAndIsKept) {
  WriteFile(tmp_.path() / "identity.json", "{broken");
  EXPECT_FALSE(NewCore(ctx_.Token(), tmp_.path(), Logger()).ok());
  EXPECT_EQ(ReadFile(tmp_.path() / "identity.json"), "{broken");
}

TEST_F(CoreTest, HostAnswersRaisedHandAndGivesTheFloor) {
  auto c = Make(tmp_.path());
  std::vector<authz::Event> seen;
  c->bus->Subscribe(kTopicAuthz, [&](const std::any& v) {
    if (auto* ev = std::any_cast<authz::Event>(&v)) seen.push_back(*ev);
  });
  auto hand = c->Authz->NewRequest("hand.raise", "P", c->MeID, "P", std::chrono::nanoseconds(0), "");
  c->bus->Publish(kTopicUI, authz::Event{"ui.approve", hand});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Kind, "approve");
  EXPECT_EQ(seen[0].Req.ID, hand.ID);
  EXPECT_EQ(seen[1].Kind, "approve");
  EXPECT_EQ(seen[1].Req.Cap, "mic");
  EXPECT_EQ(seen[1].Req.Note, "söz verildi");
  // Answering again fails the transition: logged, nothing published.
  c->bus->Publish(kTopicUI, authz::Event{"ui.reject", hand});
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(Log().find("msg=\"authz geçişi\" kind=ui.reject"), std::string::npos);
}

}  // namespace
}  // namespace kivora::app
