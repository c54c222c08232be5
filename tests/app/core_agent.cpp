// One Kivora instance without a window, for the multi-process lesson tests and
// the lesson latency tool: a real Core with its own data directory, driven by
// commands on standard input that it publishes on its bus as the interface
// would, and printing what its bus publishes, one event per line.
//
//   core_agent --dir D [--relay URL] [--name N] [--loopback 0|1] [--downloads D]
//
// Commands:
//   cmd KIND [ARG [OPT]]     a "ui.*" command ("-" stands for an empty word)
//   add PAGE ID [LAYER]      the user draws a stroke (prints "sent ID T")
//   del PAGE ID [LAYER]      the user deletes an own object
//   aware PAGE               the user's presence on a page
//   answer KIND REQID        the user answers a request it was shown
//                            (KIND approve or reject)
//   send PATH [TO...]        the user sends the file at PATH to members
//   picture REF W H          the user places a W x H picture (a pattern of REF)
// Events (T: steady clock in ns, comparable between processes):
//   ready ME | enter HOST ROLE DRAWMODE | join ERR | peer ID UP GONE NAME
//   roster ID... | welcome HOST DRAWMODE NAME | invite LINK COPIED ERR
//   lock ON | net STATE | authz KIND ID CAP STATE FROM TO SUBJECT NOTE
//   op KIND FROM PAGE OBJ OWNER LOCAL T | aware PEER PAGE | docmove FROM PAGE ID
//   offer ID FROM SIZE RISKY NAME | file ID PEER OUT STATE DONE TOTAL ERR PATH T
//   picked ERR | media REF W H SUM
// The agent ends cleanly when its input closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_output.h"
#include "app/core.h"
#include "base/log.h"

using namespace kivora;

namespace {

void Emit(const std::string& line) { testing::EmitLine(line); }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A position-dependent checksum of picture bytes.
uint64_t Sum(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t x : b) h = (h ^ x) * 1099511628211ull;
  return h;
}

// The picture "placed" for REF: a pattern that differs per reference.
Bytes Pattern(const std::string& ref, int w, int h) {
  Bytes px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  uint64_t seed = Sum(Bytes(ref.begin(), ref.end()));
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7 + seed + i / 4096) & 0xff);
  return px;
}

std::string W(const std::string& s) { return s.empty() ? "-" : s; }

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w == "-" ? "" : w);
  return out;
}

void Subscribe(app::Core& c, std::mutex& reqMu, std::map<std::string, authz::Request>& reqs) {
  c.bus->Subscribe(kTopicRoom, [](const std::any& v) {
    if (auto* e = std::any_cast<msg::Enter>(&v)) {
      Emit("enter " + W(e->Lesson.HostID) + " " + e->Lesson.Role + " " +
           std::to_string(static_cast<int>(e->Lesson.Policy.LearnerDraw)));
    } else if (auto* j = std::any_cast<msg::JoinResult>(&v)) {
      Emit("join " + W(j->Err));
    } else if (auto* p = std::any_cast<msg::PeerInfo>(&v)) {
      Emit("peer " + p->ID + " " + (p->Up ? "1" : "0") + " " + W(p->Gone) + " " + W(p->Name));
    } else if (auto* r = std::any_cast<msg::Roster>(&v)) {
      std::string l = "roster";
      for (const auto& p : r->People) l += " " + p.ID;
      Emit(l);
    } else if (auto* w = std::any_cast<msg::Welcome>(&v)) {
      Emit("welcome " + w->HostID + " " + std::to_string(static_cast<int>(w->Policy.LearnerDraw)) + " " + W(w->HostName));
    } else if (auto* i = std::any_cast<msg::InviteReady>(&v)) {
      Emit("invite " + W(i->Desktop) + " " + (i->Copied ? "1" : "0") + " " + W(i->Err));
    } else if (auto* l = std::any_cast<msg::RoomLock>(&v)) {
      Emit(std::string("lock ") + (l->On ? "1" : "0"));
    } else if (auto* o = std::any_cast<msg::FileOffer>(&v)) {
      Emit("offer " + o->ID + " " + o->From + " " + std::to_string(o->Size) + " " + (o->Risky ? "1" : "0") + " " +
           W(o->Name));
    } else if (auto* f = std::any_cast<msg::FileStatus>(&v)) {
      Emit("file " + W(f->ID) + " " + W(f->Peer) + " " + (f->Out ? "1" : "0") + " " + f->State + " " +
           std::to_string(f->Done) + " " + std::to_string(f->Total) + " " + W(f->Err) + " " + W(f->Path) + " " +
           std::to_string(Now()));
    } else if (auto* p = std::any_cast<msg::FilePicked>(&v)) {
      Emit("picked " + W(p->Err));
    } else if (auto* m = std::any_cast<msg::MediaReady>(&v)) {
      Emit("media " + m->Ref + " " + std::to_string(m->W) + " " + std::to_string(m->H) + " " +
           std::to_string(Sum(m->RGBA)));
    }
  });
  c.bus->Subscribe(kTopicNet, [](const std::any& v) {
    if (auto* n = std::any_cast<msg::NetStatus>(&v)) Emit("net " + n->State);
  });
  c.bus->Subscribe(kTopicAuthz, [&reqMu, &reqs](const std::any& v) {
    auto* ev = std::any_cast<authz::Event>(&v);
    if (!ev) return;
    {
      std::lock_guard lk(reqMu);
      reqs[ev->Req.ID] = ev->Req;
    }
    const auto& r = ev->Req;
    Emit("authz " + ev->Kind + " " + r.ID + " " + r.Cap + " " + r.State + " " + W(r.From) + " " + W(r.To) + " " +
         W(r.Subject) + " " + W(r.Note));
  });
  c.bus->Subscribe(kTopicBoard, [](const std::any& v) {
    if (auto* op = std::any_cast<board::Op>(&v)) {
      Emit("op " + op->Kind + " " + W(op->From) + " " + W(op->PageID) + " " + W(op->Obj.ID) + " " +
           W(op->Obj.Owner) + " " + (op->Local ? "1" : "0") + " " + std::to_string(Now()));
    } else if (auto* a = std::any_cast<board::Awareness>(&v)) {
      Emit("aware " + a->Peer + " " + W(a->PageID));
    } else if (auto* m = std::any_cast<msg::DocMove>(&v)) {
      Emit("docmove " + m->From + " " + m->Page + " " + m->ID);
    }
  });
}

board::Op Stroke(const app::Core& c, const std::string& kind, const std::string& page, const std::string& id,
                 const std::string& layer) {
  board::Op op;
  op.Kind = kind;
  op.From = c.MeID;
  op.PageID = page;
  op.LayerKind = layer;
  op.Obj.ID = id;
  op.Obj.Kind = "stroke";
  op.Obj.Owner = c.MeID;
  op.Obj.Transform = {0, 0, 1, 1, 0};
  op.Obj.Style.Color = 0x1f2937ff;
  op.Obj.Style.Width = 3;
  op.Obj.Points = {10, 10, 0.5f, 20, 25, 0.5f, 40, 30, 0.5f};
  return op;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  if (flags["--dir"].empty()) {
    std::fprintf(stderr, "core_agent: --dir is required\n");
    return 2;
  }
  CancelSource run;
  // Log records come out as events too, so tests can wait for a warning.
  Logger log([](std::string_view l) { Emit("log " + std::string(l.substr(0, l.find_last_not_of('\n') + 1))); },
             LogLevel::kInfo);
  auto core = app::NewCore(run.Token(), flags["--dir"], log);
  if (!core) {
    std::fprintf(stderr, "core_agent: %s\n", core.error().Text().c_str());
    return 1;
  }
  app::Core& c = **core;
  c.Relay = flags["--relay"];
  c.LoopbackOnly = flags["--loopback"] != "0";
  c.Downloads = flags["--downloads"].empty() ? c.Dir / "downloads" : std::filesystem::path(flags["--downloads"]);
  if (!flags["--name"].empty()) c.onUICommand(msg::Command{"ui.name", flags["--name"], ""});
  // The clipboard of a machine without a desktop: nothing to copy to.
  c.Copy = [](std::string_view) { return Error::New("pano yok"); };

  std::mutex reqMu;
  std::map<std::string, authz::Request> reqs;
  Subscribe(c, reqMu, reqs);
  Emit("ready " + c.MeID);

  const std::string learnerLayer = "learner";
  for (std::string line; std::getline(std::cin, line);) {
    auto w = Split(line);
    if (w.empty()) continue;
    const std::string& k = w[0];
    if (k == "cmd" && w.size() >= 2) {
      c.bus->Publish(kTopicUI, msg::Command{w[1], w.size() > 2 ? w[2] : "", w.size() > 3 ? w[3] : ""});
    } else if ((k == "add" || k == "del") && w.size() >= 3) {
      std::string layer = w.size() > 3 ? w[3] : "";
      auto op = Stroke(c, k == "add" ? "add" : "delete", w[1], w[2], layer);
      if (k == "add") Emit("sent " + w[2] + " " + std::to_string(Now()));
      c.bus->Publish(kTopicBoard, op);
    } else if (k == "aware" && w.size() >= 2) {
      board::Awareness a;
      a.Peer = c.MeID;
      a.PageID = w[1];
      c.bus->Publish(kTopicBoard, a);
    } else if (k == "send" && w.size() >= 2) {
      msg::FileSend f;
      f.Name = std::filesystem::path(w[1]).filename().string();
      std::ifstream in(w[1], std::ios::binary);
      f.Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      f.To.assign(w.begin() + 2, w.end());
      c.bus->Publish(kTopicUI, std::move(f));
    } else if (k == "picture" && w.size() >= 4) {
      int pw = std::atoi(w[2].c_str()), ph = std::atoi(w[3].c_str());
      Bytes px = Pattern(w[1], pw, ph);
      Emit("placed " + w[1] + " " + std::to_string(Sum(px)));
      c.bus->Publish(kTopicUI, msg::MediaOut{w[1], std::move(px), pw, ph});
    } else if (k == "answer" && w.size() >= 3) {
      authz::Request r;
      {
        std::lock_guard lk(reqMu);
        auto it = reqs.find(w[2]);
        if (it == reqs.end()) {
          Emit("error no such request");
          continue;
        }
        r = it->second;
      }
      c.bus->Publish(kTopicUI, authz::Event{w[1] == "approve" ? "ui.approve" : "ui.reject", r});
    } else {
      Emit("error unknown command");
    }
  }
  c.WaitClosing();
  c.Shutdown();
  return 0;
}
