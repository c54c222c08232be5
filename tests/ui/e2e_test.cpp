// The real program under Xvfb: xdotool clicks and types as a person would,
// the command trace and the Core's files show what reached the bus, and
// screenshots (xwd) show that the window draws.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "testutil.h"
#include "ui/render/types.h"
#include "ui/screens/lobby.h"
#include "ui/screens/room.h"
#include "ui/widgets/theme.h"

extern char** environ;

namespace kivora::ui {
namespace {

using namespace std::chrono_literals;
using render::Color;
using render::Rect;

// A child process; killed and reaped with the object unless waited for.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_add, int out_fd = -1,
        int keep_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& kv : env_add) {
      const std::string key = kv.substr(0, kv.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(kv);
    }
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    (void)keep_fd;  // inherited as it is (not close-on-exec)
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code, or nothing when it did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end and returns what it printed.
std::string Output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int p[2];
  if (::pipe(p) != 0) return {};
  Child c(argv, env, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  c.Wait(30s);
  return out;
}

// An XWD screenshot (ZPixmap, 32 bits per pixel).
struct Shot {
  int w = 0, h = 0;
  std::vector<Color> px;
  Color At(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
  int Count(const Rect& r, Color c) const {
    int n = 0;
    for (int y = int(r.Y); y < int(r.Y + r.H) && y < h; ++y)
      for (int x = int(r.X); x < int(r.X + r.W) && x < w; ++x) n += At(x, y) == c;
    return n;
  }
  // Pixels clearly darker than the light backgrounds: drawn text and lines.
  int Dark(const Rect& r) const {
    int n = 0;
    for (int y = int(r.Y); y < int(r.Y + r.H) && y < h; ++y)
      for (int x = int(r.X); x < int(r.X + r.W) && x < w; ++x) {
        Color c = At(x, y);
        n += (c.R + c.G + c.B) < 300;
      }
    return n;
  }
  size_t Colours() const {
    std::set<uint32_t> seen;
    for (const auto& c : px) seen.insert(uint32_t(c.R) << 16 | uint32_t(c.G) << 8 | c.B);
    return seen.size();
  }
};

std::optional<Shot> ParseXwd(const std::string& d) {
  if (d.size() < 100) return std::nullopt;
  auto be = [&](size_t i) {
    const auto* b = reinterpret_cast<const uint8_t*>(d.data()) + 4 * i;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  };
  const uint32_t header = be(0), fmt = be(2), w = be(4), h = be(5), order = be(7), bpp = be(11), bpl = be(12),
                 ncolors = be(19);
  if (fmt != 2 || bpp != 32) return std::nullopt;
  const size_t off = header + size_t(ncolors) * 12;
  if (d.size() < off + size_t(bpl) * h) return std::nullopt;
  Shot s;
  s.w = int(w);
  s.h = int(h);
  s.px.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto* b = reinterpret_cast<const uint8_t*>(d.data()) + off + size_t(y) * bpl + size_t(x) * 4;
      uint32_t v = order == 0 ? (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0])
                              : (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
      s.px[size_t(y) * w + x] = Color{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
    }
  }
  return s;
}

class WindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xwd"}) {
      ASSERT_FALSE(Output({"sh", "-c", std::string("command -v ") + tool}, {}).empty())
          << tool << " is missing: run scripts/deps.sh";
    }
    // Xvfb picks a free display and writes its number to the pipe.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(p[1]), "-screen",
                                                             "0", "1280x800x24", "-dpi", "96", "-nolisten", "tcp"},
                                    std::vector<std::string>{}, -1, p[1]);
    ::close(p[1]);
    std::string num;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(p[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb did not start";
    display_ = ":" + num;
  }

  std::vector<std::string> Env() const { return {"DISPLAY=" + display_}; }

  std::string Tool(std::vector<std::string> argv) { return Output(argv, Env()); }

  void Click(float x, float y) {
    Tool({"xdotool", "mousemove", "--window", win_, std::to_string(int(x)), std::to_string(int(y)), "click", "1"});
  }
  void Click(const Rect& r) { Click(r.X + r.W / 2, r.Y + r.H / 2); }
  void Type(const std::string& s) { Tool({"xdotool", "type", "--delay", "15", s}); }
  void Key(const std::string& k) { Tool({"xdotool", "key", k}); }

  std::optional<Shot> Screenshot() { return ParseXwd(Tool({"xwd", "-silent", "-id", win_})); }

  // Takes screenshots until `ok` holds for one (or the limit passes).
  std::optional<Shot> ShotWhen(const std::function<bool(const Shot&)>& ok, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<Shot> s;
    while (std::chrono::steady_clock::now() < end) {
      s = Screenshot();
      if (s && ok(*s)) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  // The trace file's lines once it has at least `n` (or the limit passes).
  std::vector<std::string> TraceLines(size_t n, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    do {
      lines.clear();
      std::string all = kivora::testing::ReadFile(tmp_.path() / "trace");
      size_t start = 0, nl;
      while ((nl = all.find('\n', start)) != std::string::npos) {
        lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return lines;
  }

  kivora::testing::TempDir tmp_;
  std::unique_ptr<Child> xvfb_;
  std::string display_;
  std::string win_;
};

TEST_F(WindowE2E, LobbyOpensARoomJoinsAndSavesAsAPersonUsesIt) {
  const auto data = tmp_.path() / "data";
  const std::string bin = std::string(KIVORA_BINARY_DIR) + "/src/cmd/kivora/kivora";
  Child app({bin, "--data", data.string()},
            {"DISPLAY=" + display_, "KIVORA_UI_TRACE=" + (tmp_.path() / "trace").string(),
             // SDL's input-method and D-Bus code leaks a few blocks from
             // libraries it unloads again, so they cannot be suppressed by
             // name; our own code's leaks are checked by the unit tests.
             "ASAN_OPTIONS=detect_leaks=0",
             "XDG_CONFIG_HOME=" + (tmp_.path() / "cfg").string()});
  ASSERT_GT(app.pid(), 0);
  win_ = Tool({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--class", "kivora"});
  win_ = win_.substr(0, win_.find('\n'));
  ASSERT_FALSE(win_.empty()) << "no window appeared";

  const widgets::Theme& t = widgets::Default();
  const screens::LobbyLayout L = screens::LayoutLobby(1280, 800);

  // The lobby is drawn: not blank, the open-room button in the accent colour,
  // the card titles as text.
  auto lobby = ShotWhen([&](const Shot& s) { return s.Count(L.Open, t.Accent) > 5000; });
  ASSERT_TRUE(lobby);
  EXPECT_EQ(lobby->w, 1280);
  EXPECT_EQ(lobby->h, 800);
  EXPECT_GT(lobby->Colours(), 100u);
  EXPECT_GT(lobby->Dark(Rect{L.CardNew.X + 20, L.CardNew.Y + 20, 200, 30}), 100);   // "Yeni oda"
  EXPECT_GT(lobby->Dark(Rect{L.CardClock.X + 150, L.CardClock.Y + 30, 250, 50}), 300);  // the clock
  EXPECT_GT(lobby->Count(Rect{30, 20, 60, 50}, t.Accent), 200);                        // the logo's mark
  EXPECT_EQ(lobby->At(640, 5), t.Bg);

  // Name, then open a room: the name is saved by the Core and the room screen shows.
  Click(L.Name);
  Type("Ada Lovelace");
  Click(L.Open);
  auto lines = TraceLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"kind":"ui.name","arg":"Ada Lovelace","opt":""})");
  EXPECT_EQ(lines[1].rfind(R"({"kind":"ui.lesson.start","arg":")", 0), 0u);
  EXPECT_NE(lines[1].find(R"(","opt":"lecture"})"), std::string::npos);
  EXPECT_EQ(kivora::testing::ReadFile(data / "name"), "Ada Lovelace");
  const Rect leave = screens::RoomScreen::LeaveRect(1280, 800);
  auto room = ShotWhen([&](const Shot& s) { return s.Count(leave, t.Danger) > 3000; });
  ASSERT_TRUE(room);
  EXPECT_GT(room->Dark(Rect{50, 260, 300, 40}), 100);  // the user's line in the people list

  // Back to the lobby.
  Click(leave);
  lines = TraceLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"kind":"ui.lesson.end","arg":"","opt":""})");
  ASSERT_TRUE(ShotWhen([&](const Shot& s) { return s.Count(L.Open, t.Accent) > 5000; }));

  // A wrong invite shows the error line and sends nothing; a right one joins.
  Click(L.Code);
  Type("nonsense");
  Key("Return");
  auto bad = ShotWhen([&](const Shot& s) { return s.Count(L.Status, t.No) > 2000; });
  ASSERT_TRUE(bad);
  EXPECT_GT(bad->Count(L.Status, t.Danger) + bad->Dark(L.Status), 50);  // its text
  Tool({"xdotool", "key", "--repeat", "8", "BackSpace"});
  const std::string code = "abcdefghijklmnopqrstuvwxyz/tok3n/AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH";
  Type(code);
  Key("Return");
  lines = TraceLines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"kind":"ui.join","arg":")" + code + R"(","opt":""})");

  // The planner is saved on Escape; the language button switches to English.
  Click(L.Memo);
  Type("Read chapter 3");
  Key("Escape");
  Click(L.Lang);
  lines = TraceLines(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], R"({"kind":"ui.memo","arg":"Read chapter 3","opt":""})");
  EXPECT_EQ(lines[5], R"({"kind":"ui.lang","arg":"en","opt":""})");
  EXPECT_EQ(kivora::testing::ReadFile(data / "memo"), "Read chapter 3");
  EXPECT_EQ(kivora::testing::ReadFile(data / "lang"), "en");

  // SIGTERM ends the window and the process cleanly.
  ::kill(app.pid(), SIGTERM);
  auto code_ = app.Wait(30s);
  ASSERT_TRUE(code_.has_value()) << "the program did not end";
  EXPECT_EQ(*code_, 0);
}

}  // namespace
}  // namespace kivora::ui
