// A host and learners wired together in memory the way a room runs: frames
// travel over per-link ordered channels whose deliveries interleave at random,
// with duplicates and delays, and every replica keeps a board built by
// applying what its engine emits. At the end all boards must be identical.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "boardsync/engine.h"

namespace kivora::boardsync {
namespace {

const std::string kH = "HOST";

struct Replica {
  std::string me;
  std::unique_ptr<Engine> eng;
  board::Board board;
  std::vector<std::string> mine;  // objects this user made and that may still exist
  int resyncs = 0;
};

class Net {
 public:
  Net(int learners, uint32_t seed) : rng_(seed) {
    Add(kH);
    for (int i = 0; i < learners; ++i) {
      std::string id = "L" + std::to_string(i);
      learners_.push_back(id);
      Add(id);
    }
  }

  Replica& R(const std::string& id) { return *reps_.at(id); }
  const std::vector<std::string>& Learners() const { return learners_; }
  int refused = 0;

  // The user's own change: shown at once by the interface, then handed to the engine.
  void Local(const std::string& id, board::Op op) {
    Replica& r = R(id);
    board::Op shown = op;
    shown.Local = true;
    r.board.Apply(shown, r.me);
    ASSERT_TRUE(r.eng->Local(op).ok());
  }

  // Delivers queued frames until every link is empty. Links interleave at
  // random; a frame is sometimes delivered twice, and a link sometimes waits.
  void Drain() {
    for (int guard = 0; guard < 1000000; ++guard) {
      std::vector<std::pair<std::string, std::string>> busy;
      for (auto& [link, q] : links_) {
        if (!q.empty()) busy.push_back(link);
      }
      if (busy.empty()) return;
      auto link = busy[rng_() % busy.size()];
      if (rng_() % 5 == 0 && busy.size() > 1) continue;  // this link is slow right now
      auto& q = links_[link];
      Bytes frame = q.front();
      // Two frames of the same learner document may overtake each other.
      if (q.size() > 1 && rng_() % 4 == 0) {
        auto a = ParseFrame(q[0]), b = ParseFrame(q[1]);
        if (a && b && a->author == b->author && a->author != kH) {
          frame = q[1];
          q[1] = q[0];
        }
      }
      q.pop_front();
      Deliver(link.second, link.first, frame);
      if (rng_() % 10 == 0) Deliver(link.second, link.first, frame);  // a duplicate
    }
    FAIL() << "links never drained";
  }

  // Canonical form of a board: pages with their order, background and objects.
  static std::string Dump(const board::Board& b) {
    std::string out;
    for (const auto& p : b.Pages) {
      out += "page " + p.ID + " " + std::to_string(p.Seq) + " " + p.Background + "\n";
      std::map<std::string, std::string> objs;
      for (const auto& l : p.Layers) {
        for (const auto& o : l.Objects) {
          std::string kind = l.Kind == "learner" ? "learner:" + l.Owner : "educator";
          objs[o.ID] = kind + " " + board::ObjectToJson(o);
        }
      }
      for (const auto& [id, text] : objs) out += "  " + id + " " + text + "\n";
    }
    return out;
  }

 private:
  void Add(const std::string& me) {
    auto r = std::make_unique<Replica>();
    r->me = me;
    r->board = board::NewBoard("room", "t");
    Config cfg;
    cfg.Me = me;
    cfg.Host = kH;
    Replica* raw = r.get();
    cfg.Emit = [raw](const board::Op& op) { raw->board.Apply(op, raw->me); };
    cfg.Send = [this, me](const Bytes& frame, const std::string& skip) {
      if (me == kH) {
        for (const auto& l : learners_) {
          if (l != skip) links_[{kH, l}].push_back(frame);
        }
      } else {
        links_[{me, kH}].push_back(frame);
      }
    };
    // Learners write only on the first page.
    if (me == kH) {
      cfg.Accept = [this](const std::string&, const std::string& page) {
        if (page != "p0") ++refused;
        return page == "p0";
      };
    }
    r->eng = std::make_unique<Engine>(std::move(cfg));
    reps_[me] = std::move(r);
  }

  void Deliver(const std::string& to, const std::string& from, const Bytes& frame) {
    Error e = R(to).eng->Remote(from, frame);
    if (e.Is(kErrResync)) {
      ++R(to).resyncs;
      // The host asks the learner for its whole document ("board.sync").
      auto own = R(from).eng->OwnState();
      for (const auto& f : own) links_[{from, kH}].push_back(f);
    } else {
      EXPECT_TRUE(e.ok()) << e.Text();
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> learners_;
  std::map<std::string, std::unique_ptr<Replica>> reps_;
  std::map<std::pair<std::string, std::string>, std::deque<Bytes>> links_;
};

board::Object MakeObj(const std::string& id, const std::string& owner, int n) {
  board::Object o;
  o.ID = id;
  o.Kind = "stroke";
  o.Owner = owner;
  o.Transform = {double(n), double(n % 7), 1, 1, 0};
  o.Points = {float(n), 1, 0.5f, float(n + 1), 2, 0.5f};
  o.Text = "n" + std::to_string(n);
  return o;
}

struct Outcome {
  size_t objects = 0;
  int refused = 0;
};

Outcome RandomSession(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Net net(3, seed);
  std::mt19937 rng(seed * 7919u + 1);
  int counter = 0;
  auto pages = [&](const std::string& who) {
    std::vector<std::string> out;
    for (const auto& p : net.R(who).board.Pages) out.push_back(p.ID);
    return out;
  };
  for (int step = 0; step < 300; ++step) {
    std::vector<std::string> people = net.Learners();
    people.push_back(kH);
    std::string who = people[rng() % people.size()];
    Replica& r = net.R(who);
    auto ps = pages(who);
    int action = static_cast<int>(rng() % 10);
    board::Op op;
    op.From = who;
    op.LayerKind = who == kH ? "" : "learner";
    if (action <= 3 || r.mine.empty()) {
      op.Kind = "add";
      op.PageID = ps[rng() % ps.size()];
      op.Obj = MakeObj(who + "-" + std::to_string(counter), who, counter);
      ++counter;
      r.mine.push_back(op.Obj.ID);
      net.Local(who, op);
    } else if (action <= 5) {
      op.Kind = "update";
      std::string id = r.mine[rng() % r.mine.size()];
      // Update only what the user still sees, where it is.
      const board::Object* cur = nullptr;
      for (const auto& p : r.board.Pages)
        for (const auto& l : p.Layers)
          for (const auto& o : l.Objects)
            if (o.ID == id) {
              cur = &o;
              op.PageID = p.ID;
            }
      if (!cur) continue;  // withdrawn or undone meanwhile
      op.Obj = *cur;
      op.Obj.Text = "edited " + std::to_string(step);
      net.Local(who, op);
    } else if (action == 6) {
      op.Kind = "delete";
      std::string id = r.mine[rng() % r.mine.size()];
      for (const auto& p : r.board.Pages)
        for (const auto& l : p.Layers)
          for (const auto& o : l.Objects)
            if (o.ID == id) op.PageID = p.ID;
      if (op.PageID.empty()) continue;
      op.Obj.ID = id;
      op.Obj.Owner = who;
      net.Local(who, op);
    } else if (action == 7 && who == kH) {
      op.Kind = "page.add";
      op.PageID = "p" + std::to_string(ps.size());
      op.Seq = static_cast<int64_t>(ps.size());
      op.LayerKind = "";
      net.Local(who, op);
    } else if (action == 8) {
      r.eng->Undo();
    } else {
      r.eng->Redo();
    }
    if (rng() % 3 == 0) net.Drain();
  }
  net.Drain();
  std::string host = Net::Dump(net.R(kH).board);
  for (const auto& l : net.Learners()) EXPECT_EQ(Net::Dump(net.R(l).board), host) << l;
  // Learner objects survive only on the first page.
  Outcome out;
  out.refused = net.refused;
  for (const auto& p : net.R(kH).board.Pages) {
    out.objects += p.ObjectCount();
    if (p.ID == "p0") continue;
    for (const auto& l : p.Layers) EXPECT_TRUE(l.Kind != "learner" || l.Objects.empty()) << p.ID;
  }
  return out;
}

TEST(Convergence, RandomSessionsEndInTheSameBoard) {
  Outcome total;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Outcome o = RandomSession(seed);
    total.objects += o.objects;
    total.refused += o.refused;
  }
  // The sessions did real work: boards with objects, and learner objects withdrawn.
  EXPECT_GT(total.objects, 100u);
  EXPECT_GT(total.refused, 0);
}

TEST(Convergence, DroppedDocumentIsRebuiltAfterBoardSync) {
  Net net(2, 99);
  const std::string a = net.Learners()[0];
  // The learner's frames: the first never reaches the host, so everything after
  // it stays pending until the host gives up and asks for the whole document.
  std::vector<Bytes> held;
  {
    Config cfg;
    cfg.Me = a;
    cfg.Host = kH;
    cfg.Send = [&](const Bytes& f, const std::string&) { held.push_back(f); };
    Engine source(cfg);
    for (int i = 0; i < kMaxStrikes + 3; ++i) {
      board::Op op;
      op.Kind = "add";
      op.From = a;
      op.PageID = "p0";
      op.LayerKind = "learner";
      op.Obj = MakeObj("x" + std::to_string(i), a, i);
      ASSERT_TRUE(source.Local(op).ok());
    }
    Engine& host = *net.R(kH).eng;
    for (size_t i = 1; i <= static_cast<size_t>(kMaxStrikes); ++i) ASSERT_TRUE(host.Remote(a, held[i]).ok());
    EXPECT_TRUE(host.Remote(a, held[kMaxStrikes + 1]).Is(kErrResync));
    // "board.sync": the learner answers with its own whole state.
    for (const auto& f : source.OwnState()) ASSERT_TRUE(host.Remote(a, f).ok());
  }
  net.Drain();
  size_t learner_objects = 0;
  for (const auto& l : net.R(kH).board.Pages[0].Layers) {
    if (l.Kind == "learner") learner_objects += l.Objects.size();
  }
  EXPECT_EQ(learner_objects, static_cast<size_t>(kMaxStrikes + 3));
  EXPECT_EQ(Net::Dump(net.R(net.Learners()[1]).board), Net::Dump(net.R(kH).board));
}

}  // namespace
}  // namespace kivora::boardsync
