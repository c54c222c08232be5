// One instance of a room in its own process, for the multi-process session
// tests and the session load tool. Three modes:
//
//   netsync_agent relay <listen> <turn-addr> <public-ip> <data-dir>
//       runs our relay server (rendezvous, TURN credentials, TURN) and prints
//       "relay <http port> <turn port>"; ends when its input closes.
//   netsync_agent session [--id FILE] [--name N] [--relay URL] [--nostr URL]
//                         [--nostr-ca FILE] [--firebase URL] [--loopback 0|1]
//                         [--join-timeout MS] [--engine 0|1]
//       a room Session driven by commands on standard input (see Command).
//   netsync_agent rogue <same flags>
//       a participant that speaks the join handshake itself and then writes
//       raw messages on its channels, as a modified program could.
//
// Events go to standard output, one per line; "log ..." lines carry the
// session's own log records.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent_output.h"
#include "base/encoding.h"
#include "base/fileio.h"
#include "base/task.h"
#include "boardsync/engine.h"
#include "identity/ctl.h"
#include "identity/envelope.h"
#include "net/invite/invite.h"
#include "net/netsync/session.h"
#include "net/peer/endpoint.h"
#include "net/peer/peer.h"
#include "net/signal/transport.h"
#include "relay/relay.h"

using namespace kivora;
using peertest::Fnv;
using peertest::Hex;
using peertest::Split;
using Clock = std::chrono::steady_clock;

namespace {

// Every event goes through this one function, one line each, so the harness can match lines by
// their first word.
void Emit(const std::string& line) { testing::EmitLine(line); }

struct Flags {
  std::string id, name = "agent", relay, nostr, nostrCA, firebase;
  bool loopback = true;
  int joinTimeout = 0;
};

// Reads flags as key/value pairs from argv[from]. Unknown keys are skipped, a final key with no
// value is ignored, and a repeated key keeps its last value. A non-numeric --join-timeout makes
// std::stoi throw.
Flags ParseFlags(int argc, char** argv, int from) {
  Flags f;
  for (int i = from; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--id") f.id = v;
    if (k == "--name") f.name = v;
    if (k == "--relay") f.relay = v;
    if (k == "--nostr") f.nostr = v;
    if (k == "--nostr-ca") f.nostrCA = v;
    if (k == "--firebase") f.firebase = v;
    if (k == "--loopback") f.loopback = v == "1";
    if (k == "--join-timeout") f.joinTimeout = std::stoi(v);
  }
  return f;
}

// Without --id, each run gets a new, unsaved person. A load or create failure prints "fatal" and
// ends the process with status 1.
identity::Person LoadPerson(const Flags& f) {
  if (f.id.empty()) return *identity::NewPerson("agent");
  auto p = identity::LoadOrCreatePerson(f.id);
  if (!p) {
    Emit("fatal " + p.error().Text());
    std::exit(1);
  }
  return *p;
}

int64_t MonoNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// When the session last said it sent a join offer (steady clock).
std::atomic<int64_t> offerSentNs{0};

// Trailing newlines are stripped so each record stays one "log" line. The match on the session's
// join-offer log text records when the offer left; the "joined" event reads that time back.
Logger AgentLog() {
  return Logger([](std::string_view line) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.find("katılma teklifi gönderildi") != std::string::npos) offerSentNs.store(MonoNs());
    Emit("log " + l);
  }, LogLevel::kDebug);
}

// Drops the first `skip` words and returns the rest of the line with its inner spacing kept. For
// example, Rest("ctl - x {\"a\": 1}", 3) gives "{\"a\": 1}". It returns "" when fewer words
// remain.
std::string Rest(const std::string& line, size_t skip) {
  std::istringstream in(line);
  std::string t;
  for (size_t i = 0; i < skip && in >> t; ++i) {
  }
  std::string rest;
  std::getline(in, rest);
  size_t s = rest.find_first_not_of(' ');
  return s == std::string::npos ? "" : rest.substr(s);
}

// ---- relay mode ----

int RunRelay(int argc, char** argv) {
  // Exit status 2 means too few arguments.
  if (argc < 6) return 2;
  relay::Config cfg;
  cfg.Listen = argv[2];
  cfg.TURNAddr = argv[3];
  cfg.PublicIP = argv[4];
  cfg.DataDir = argv[5];
  // The relay's own logging is silenced so its output is only the lines this mode emits.
  cfg.Log = Logger([](std::string_view) {}, LogLevel::kError);
  // The socket is bound before the server is built, so the real port (even for a ":0" listen
  // address) can be printed once Serve starts.
  auto fd = relay::ListenTCP(cfg.Listen);
  if (!fd) {
    Emit("fatal " + fd.error().Text());
    return 1;
  }
  auto srv = relay::Server::New(cfg);
  if (!srv) {
    Emit("fatal " + srv.error().Text());
    return 1;
  }
  CancelSource stop;
  TaskGroup tasks;
  tasks.Go([&] {
    if (Error e = (*srv)->Serve(stop.Token(), *fd)) Emit("fatal " + e.Text());
  });
  Emit("relay " + std::to_string(relay::LocalPort(*fd)) + " " + std::to_string((*srv)->TURNPort()));
  std::string line;
  // Runs until standard input closes. "status" is the only command, and it prints the server's
  // status JSON.
  while (std::getline(std::cin, line)) {
    if (line == "status") Emit("status " + (*srv)->StatusJson());
  }
  // Cancel comes first so Serve returns and Wait can finish.
  stop.Cancel();
  tasks.Wait();
  return 0;
}

// ---- session mode ----

class Agent {
 public:
  // The "me" line is printed at once so the harness learns this agent's ID before sending
  // commands.
  explicit Agent(Flags f) : flags_(std::move(f)), me_(LoadPerson(flags_)) { Emit("me " + me_.ID()); }

  // Background tasks are stopped and joined first, because a pending join may still call Set. Only
  // then is the session closed.
  ~Agent() {
    stop_.Cancel();
    tasks_.Wait();
    CloseSession();
  }

  void Command(const std::string& line) {
    auto t = Split(line);
    if (t.empty()) return;
    const std::string& c = t[0];
    // Hosting runs on the command thread. Joining, below, runs on a task because Join blocks until
    // the handshake ends or times out.
    if (c == "host" && t.size() == 2) {
      auto s = netsync::Session::Host(stop_.Token(), t[1], MakeConfig());
      if (!s) return Emit("hosterr " + s.error().Text());
      Set(std::move(*s));
      Emit("hosted " + t[1]);
    } else if (c == "join" && t.size() == 2) {
      tasks_.Go([this, code = t[1]] {
        auto t0 = Clock::now();
        auto s = netsync::Session::Join(stop_.Token(), code, MakeConfig());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (!s) return Emit("joinerr " + std::to_string(ms) + " " + s.error().Text());
        // From the offer leaving to the open control channel.
        const int64_t us = (MonoNs() - offerSentNs.load()) / 1000;
        std::string host = (*s)->HostID();
        Set(std::move(*s));
        Emit("joined " + host + " " + std::to_string(ms) + " " + std::to_string(us));
      });
    } else if (c == "invite" && t.size() == 2) {
      auto s = Sess();
      // The argument is the invite lifetime in seconds. Without a session, a "no session" error
      // goes down the same "inviteerr" path.
      auto inv = s ? s->NewInvite(std::chrono::seconds(std::stoi(t[1])))
                   : Result<std::pair<invite::Invite, std::string>>(Error::New("no session"));
      Emit(inv ? "invite " + inv->second : "inviteerr " + inv.error().Text());
    } else if (c == "readmit") {
      if (auto s = Sess()) s->Readmit(std::vector<std::string>(t.begin() + 1, t.end()));
    } else if (c == "lock" && t.size() == 2) {
      if (auto s = Sess()) {
        s->SetLocked(t[1] == "1");
        Emit(std::string("locked ") + (s->Locked() ? "1" : "0"));
      }
    } else if (c == "engine") {
      MakeEngine();
      Emit("engine");
    } else if (c == "attach") {
      MakeEngine();
      if (auto s = Sess()) s->Attach(Engine());
      Emit("attached");
    } else if (c == "allow" && t.size() == 3) {
      std::lock_guard lk(mu_);
      // Any value but "1" denies board traffic from that peer; AllowBoard reads this map.
      deny_[t[1]] = t[2] != "1";
    } else if (c == "draw" && t.size() >= 3) {
      // draw <page> <object id> [text bytes]
      auto eng = Engine();
      if (!eng) return Emit("drawerr no engine");
      board::Op op;
      op.Kind = "add";
      op.From = me_.ID();
      op.PageID = t[1];
      // A host draws on the default layer and a learner on the "learner" layer.
      op.LayerKind = isHost_ ? "" : "learner";
      op.Obj.ID = t[2];
      op.Obj.Kind = "text";
      op.Obj.Owner = me_.ID();
      op.Obj.Transform = {1, 2, 1, 1, 0};
      // The text length in bytes is the optional fourth word, defaulting to 4.
      op.Obj.Text = std::string(t.size() > 3 ? std::stoul(t[3]) : 4, 'x');
      Error e = eng->Local(op);
      Emit(e ? "drawerr " + e.Text() : "drawn " + t[2]);
    } else if (c == "rawboard" && t.size() == 3) {
      // Frames the engine cannot read, to fill a receiver's buffer.
      auto s = Sess();
      int n = std::stoi(t[1]);
      size_t size = std::stoul(t[2]);
      // Each frame gets its own pattern seed (1, 2, ...) of `size` bytes. With no session nothing
      // is sent, but "rawboarddone" is still printed.
      for (int i = 0; s && i < n; ++i) s->BroadcastBoard(peertest::Pattern(i + 1, size), "");
      Emit("rawboarddone");
    } else if (c == "ctl" && t.size() >= 3) {
      // ctl <to or -> <type> [payload JSON]
      auto s = Sess();
      identity::Ctl ctl;
      ctl.T = t[2];
      ctl.Payload = Rest(line, 3);
      // "-" stands for an empty recipient string.
      Error e = s ? s->SendCtl(t[1] == "-" ? "" : t[1], ctl) : Error::New("no session");
      Emit(e ? "ctlerr " + e.Text() : "ctlsent " + t[2]);
    } else if (c == "aware" && t.size() == 2) {
      board::Awareness a;
      a.Peer = "SOMEONE-ELSE";
      a.PageID = "p0";
      a.CursorX = std::stof(t[1]);
      if (auto s = Sess()) s->SendAware(a);
      Emit("awaresent");
    } else if (c == "file" && t.size() == 5) {
      // file <to> <total> <chunk> <seed>
      tasks_.Go([this, to = t[1], total = std::stoul(t[2]), chunk = std::stoul(t[3]), seed = std::stoull(t[4])] {
        SendFile(to, total, chunk, seed);
      });
    } else if (c == "media" && t.size() == 3) {
      // media <to or -> <frames at 25/s>
      tasks_.Go([this, to = t[1] == "-" ? std::string() : t[1], frames = std::stoi(t[2])] { Media(to, frames); });
    } else if (c == "reqkey" && t.size() == 3) {
      if (auto s = Sess()) s->RequestKeyframe(t[1], t[2]);
    } else if (c == "pings" && t.size() == 4) {
      // pings <to or -> <count> <interval ms>
      tasks_.Go([this, to = t[1] == "-" ? std::string() : t[1], n = std::stoi(t[2]), ms = std::stoi(t[3])] {
        for (int i = 0; i < n && !stop_.Token().Cancelled(); ++i) {
          Ping(to);
          stop_.Token().WaitFor(std::chrono::milliseconds(ms));
        }
        Emit("pingsdone");
      });
    } else if (c == "busy" && t.size() >= 2) {
      // busy <seconds> [nofile]
      tasks_.Go([this, secs = std::stoi(t[1]), files = t.size() < 3] { Busy(std::chrono::seconds(secs), files); });
    } else if (c == "stats") {
      Stats();
    } else if (c == "route" && t.size() == 2) {
      auto s = Sess();
      Emit("route " + t[1] + " " + (s ? s->Route(t[1]) : "none"));
    } else if (c == "peers") {
      std::string out = "peers";
      if (auto s = Sess())
        for (const auto& [id, name] : s->Peers()) out += " " + id + "=" + name;
      Emit(out);
    } else if (c == "budget") {
      auto s = Sess();
      // Without a session the budget reads as 0.
      Emit("budget " + std::to_string(s ? s->SendBudget() : 0));
    } else if (c == "bye" && t.size() == 3) {
      if (auto s = Sess()) s->Bye(t[1], std::chrono::milliseconds(std::stoi(t[2])));
      Emit("byedone");
    } else if (c == "drop" && t.size() == 2) {
      if (auto s = Sess()) s->Drop(t[1]);
      Emit("dropped " + t[1]);
    } else if (c == "close") {
      CloseSession();
      Emit("closed");
    } else if (c == "ping") {
      // An echo with no network part: the harness can use it to check that all earlier commands
      // have been read.
      Emit("pong " + Rest(line, 1));
    }
  }

 private:
  // Builds a fresh config for each Host or Join. Its callbacks capture `this`, so they must not
  // outlive the Agent; the destructor closes the session before members go.
  netsync::Config MakeConfig() {
    netsync::Config cfg;
    cfg.Relay = flags_.relay;
    if (!flags_.nostr.empty()) cfg.Nostr = {flags_.nostr};
    cfg.Firebase = flags_.firebase;
    cfg.Me = me_;
    cfg.Name = flags_.name;
    cfg.Log = AgentLog();
    cfg.JoinTimeout = std::chrono::milliseconds(flags_.joinTimeout);
    cfg.LoopbackOnly = flags_.loopback;
    cfg.STUN.clear();  // nothing outside this machine
    cfg.NostrOptions.ca_file = flags_.nostrCA;
    cfg.NostrOptions.backoff_min = std::chrono::milliseconds(200);
    cfg.OnPeer = [](const std::string& id, const std::string& name, bool up) {
      Emit(std::string(up ? "up " : "down ") + id + " " + (name.empty() ? "-" : name));
    };
    cfg.OnCtl = [this](const std::string& from, const identity::Ctl& c) {
      // The payload is printed as its FNV hash and length rather than in full, so large messages
      // stay one short line. A missing sender field prints "-".
      Emit("ctl " + from + " " + (c.From.empty() ? "-" : c.From) + " " + c.T + " " + Hex(Fnv(AsBytes(c.Payload))) +
           " " + std::to_string(c.Payload.size()));
      // Round trips for the load tool: a ping comes straight back; a pong
      // carries the time its ping left.
      if (c.T == "ping") {
        identity::Ctl back;
        back.T = "pong";
        back.Payload = c.Payload;
        // The reply returns the ping's payload unchanged, so the pinger can measure the round trip
        // against its own clock.
        if (auto s = Sess()) (void)s->SendCtl(from, back);
      } else if (c.T == "pong") {
        // The payload is the MonoNs value Ping wrote, so this is the round trip in microseconds.
        // Both ends share one steady clock only because the pinger reads it. A non-numeric payload
        // makes std::stoll throw.
        Emit("rtt " + std::to_string((MonoNs() - std::stoll(c.Payload)) / 1000));
      }
    };
    cfg.OnAware = [](const board::Awareness& a) { Emit("aware " + a.Peer + " " + std::to_string(a.CursorX)); };
    // Peers missing from deny_ are allowed.
    cfg.AllowBoard = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      auto it = deny_.find(id);
      return it == deny_.end() || !it->second;
    };
    // All audio from a peer is counted under the key "<peer>/ses".
    cfg.OnAudio = [this](const std::string& from, ByteView, uint16_t) {
      std::lock_guard lk(mu_);
      ++count_[from + "/ses"].frames;
    };
    // Each peer/track pair gets its own decoder, created on its first frame, since the decoder
    // keeps state between frames. For each frame it counts frames received, frames flagged as key,
    // and frames that decode.
    cfg.OnVideo = [this](const std::string& from, std::string_view track, ByteView frame, bool key) {
      std::lock_guard lk(mu_);
      auto& st = count_[from + "/" + std::string(track)];
      auto& d = dec_[from + "/" + std::string(track)];
      if (!d) d = std::make_unique<peertest::Vp8Decoder>();
      ++st.frames;
      if (key) ++st.keys;
      if (d->Decode(frame)) ++st.decoded;
    };
    cfg.OnKeyframeRequest = [this](const std::string& from, std::string_view track) {
      {
        std::lock_guard lk(mu_);
        // The flag is read and cleared by Media on its next video tick, which forces a keyframe on
        // that track.
        wantKey_[std::string(track)] = true;
      }
      Emit("keyreq " + from + " " + std::string(track));
    };
    // Keeps a running 64-bit FNV-1a hash and byte count per sender. The hash starts at the offset
    // basis when the first bytes from that sender arrive, and then runs on over every later frame,
    // so sender and receiver hashes match for the same byte stream.
    cfg.OnFile = [this](const std::string& from, ByteView b) {
      std::string line;
      {
        std::lock_guard lk(mu_);
        auto& f = files_[from];
        if (f.bytes == 0) f.hash = 1469598103934665603ULL;
        for (uint8_t ch : b) f.hash = (f.hash ^ ch) * 1099511628211ULL;
        f.bytes += b.size();
        // A line per MiB crossed, and for every short frame (the last of a file).
        if (f.bytes % (1 << 20) < b.size() || b.size() < 16384)
          line = "file " + from + " " + std::to_string(f.bytes) + " " + Hex(f.hash);
      }
      // The line is emitted after mu_ is released.
      if (!line.empty()) Emit(line);
    };
    return cfg;
  }

  // The session becomes shared so each Sess() caller keeps it alive while using it without holding
  // mu_. A new session replaces and releases any earlier one.
  void Set(std::unique_ptr<netsync::Session> s) {
    std::lock_guard lk(mu_);
    sess_ = std::shared_ptr<netsync::Session>(std::move(s));
    isHost_ = sess_->IsHost();
  }
  std::shared_ptr<netsync::Session> Sess() {
    std::lock_guard lk(mu_);
    return sess_;
  }
  // The session is taken out under mu_ but closed after the lock is released. From then on, Sess()
  // returns null.
  void CloseSession() {
    std::shared_ptr<netsync::Session> s;
    {
      std::lock_guard lk(mu_);
      s = std::move(sess_);
    }
    if (s) s->Close();
  }
  std::shared_ptr<boardsync::Engine> Engine() {
    std::lock_guard lk(mu_);
    return eng_;
  }

  // Sess() is called before locking, because it takes the non-recursive mu_ itself. Without a
  // session, or with an engine already made, this does nothing, yet the "engine" and "attached"
  // commands still print their line.
  void MakeEngine() {
    auto s = Sess();
    std::lock_guard lk(mu_);
    if (eng_ || !s) return;
    boardsync::Config c;
    c.Me = me_.ID();
    c.Host = s->HostID();
    c.Emit = [](const board::Op& op) {
      Emit("op " + op.Kind + " " + (op.Obj.ID.empty() ? op.PageID : op.Obj.ID) + " " + (op.From.empty() ? "-" : op.From) +
           " " + std::to_string(op.Obj.Text.size()));
    };
    // The engine keeps only a weak reference, so it does not keep a closed session alive; frames
    // sent after that are dropped.
    std::weak_ptr<netsync::Session> w = s;
    c.Send = [w](const Bytes& frame, const std::string& skip) {
      if (auto s = w.lock()) s->BroadcastBoard(frame, skip);
    };
    eng_ = std::make_shared<boardsync::Engine>(std::move(c));
  }

  // Cuts the pattern into `chunk`-sized frames with a shorter last one. For example, total 100
  // with chunk 30 gives 30, 30, 30, 10. The line reports the size, the FNV hash of all the data,
  // the time SendFile took, and its result.
  void SendFile(const std::string& to, size_t total, size_t chunk, uint64_t seed) {
    Bytes data = peertest::Pattern(seed, total);
    std::vector<Bytes> frames;
    for (size_t off = 0; off < total; off += chunk)
      frames.emplace_back(data.begin() + off, data.begin() + std::min(total, off + chunk));
    auto s = Sess();
    auto t0 = Clock::now();
    Error e = s ? s->SendFile(to, frames) : Error::New("no session");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    Emit("filesent " + std::to_string(total) + " " + Hex(Fnv(data)) + " " + std::to_string(ms) + " " +
         (e ? e.Text() : "ok"));
  }

  // Ticks every 20 ms: audio on every tick and video on every second tick (25 frames a second), so
  // `frames` video frames take frames*2 ticks. Waiting until an absolute `next` keeps the pace
  // from drifting. The loop stops early on cancel or when the session goes.
  void Media(const std::string& to, int frames) {
    std::map<std::string, std::unique_ptr<peertest::Vp8Encoder>> enc;
    for (auto track : peer::kVideoTracks) enc[std::string(track)] = std::make_unique<peertest::Vp8Encoder>(160, 120);
    peertest::OpusEncoder opus;
    auto tok = stop_.Token();
    auto next = Clock::now();
    int keys = 0;
    for (int tick = 0; tick < frames * 2 && !tok.Cancelled(); ++tick) {
      auto s = Sess();
      if (!s) break;
      s->SendAudio(to, opus.Encode());
      if (tick % 2 == 0) {
        for (auto track : peer::kVideoTracks) {
          std::string id(track);
          bool force;
          {
            std::lock_guard lk(mu_);
            force = wantKey_[id];
            wantKey_[id] = false;
          }
          // Only keyframes forced by a request after the first tick are counted, and the total
          // goes in "mediadone".
          if (force && tick > 0) ++keys;
          s->SendVideo(to, "", id, enc[id]->Encode(force), std::chrono::milliseconds(40));
        }
      }
      next += std::chrono::milliseconds(20);
      tok.WaitFor(next - Clock::now());
    }
    Emit("mediadone " + std::to_string(keys));
  }

  // The payload is the send time in nanoseconds; the pong handler subtracts it.
  void Ping(const std::string& to) {
    identity::Ctl c;
    c.T = "ping";
    c.Payload = std::to_string(MonoNs());
    if (auto s = Sess()) (void)s->SendCtl(to, c);
  }

  // Every data channel busy for `d`: awareness 30 times a second, a board
  // object every 200 ms, a control round trip every 66 ms, and on a learner
  // (unless `files` is false) a file stream to the host.
  void Busy(std::chrono::nanoseconds d, bool files) {
    auto s = Sess();
    if (!s) return Emit("busydone");
    const auto end = Clock::now() + d;
    TaskGroup file;
    if (!isHost_ && files) {
      // Each SendFile call carries 64 frames of 16384 bytes to the host, repeated until the end
      // time. The first error stops the stream. The shared session captured here keeps it alive
      // for the task.
      file.Go([this, s, end] {
        Bytes chunk = peertest::Pattern(5, 16384);
        std::vector<Bytes> frames(64, chunk);  // 1 MiB at a time
        while (Clock::now() < end && !stop_.Token().Cancelled()) {
          if (s->SendFile(s->HostID(), frames)) break;
        }
      });
    }
    auto tok = stop_.Token();
    board::Awareness a;
    a.PageID = "p0";
    // With 33 ms ticks, every 6th tick is about 200 ms and every 2nd about 66 ms, matching the
    // rates above.
    for (int tick = 0; Clock::now() < end && !tok.Cancelled(); ++tick) {
      a.CursorX = static_cast<float>(tick);
      s->SendAware(a);
      if (tick % 6 == 0) {
        if (auto eng = Engine()) {
          board::Op op;
          op.Kind = "add";
          op.From = me_.ID();
          op.PageID = "p0";
          op.LayerKind = isHost_ ? "" : "learner";
          // Object IDs are the first four characters of this agent's ID plus the tick, so they
          // differ between agents and between ticks.
          op.Obj.ID = me_.ID().substr(0, 4) + std::to_string(tick);
          op.Obj.Kind = "stroke";
          op.Obj.Owner = me_.ID();
          op.Obj.Transform = {1, 2, 1, 1, 0};
          // 60 points of three floats each, which gives the stroke a fixed, non-trivial size.
          for (int i = 0; i < 60; ++i) op.Obj.Points.insert(op.Obj.Points.end(), {float(i), float(tick), 0.5f});
          (void)eng->Local(op);
        }
      }
      if (tick % 2 == 0) Ping("");
      tok.WaitFor(std::chrono::milliseconds(33));
    }
    // The file task reads `end`, so it is joined before "busydone" is printed.
    file.Wait();
    Emit("busydone");
  }

  void Stats() {
    std::string out = "stats";
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : count_)
      out += " " + k + "=" + std::to_string(v.frames) + "/" + std::to_string(v.decoded) + "/" + std::to_string(v.keys);
    Emit(out);
  }

  struct Count {
    int frames = 0, decoded = 0, keys = 0;
  };
  struct FileIn {
    uint64_t bytes = 0, hash = 0;
  };

  Flags flags_;
  identity::Person me_;
  CancelSource stop_;
  TaskGroup tasks_;
  // mu_ guards sess_, eng_ and the maps below. isHost_ is atomic instead, so draw and Busy read it
  // without the lock.
  std::mutex mu_;
  std::shared_ptr<netsync::Session> sess_;
  std::shared_ptr<boardsync::Engine> eng_;
  std::atomic<bool> isHost_{false};
  std::map<std::string, bool> deny_;
  std::map<std::string, Count> count_;
  std::map<std::string, std::unique_ptr<peertest::Vp8Decoder>> dec_;
  std::map<std::string, bool> wantKey_;
  std::map<std::string, FileIn> files_;
};

int RunSession(int argc, char** argv) {
  // The Agent is destroyed when standard input closes, and that is how its tasks and session end.
  Agent a(ParseFlags(argc, argv, 2));
  std::string line;
  while (std::getline(std::cin, line)) a.Command(line);
  return 0;
}

// ---- rogue mode ----

int RunRogue(int argc, char** argv) {
  Flags f = ParseFlags(argc, argv, 2);
  identity::Person me = LoadPerson(f);
  Emit("me " + me.ID());
  std::unique_ptr<peer::Peer> p;
  std::unique_ptr<signal::Transport> tr;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto t = Split(line);
    if (t.empty()) continue;
    if (t[0] == "join" && t.size() == 2) {
      auto code = invite::Parse(t[1]);
      if (!code) return 1;
      signal::Config sc;
      sc.Relay = f.relay;
      if (!f.nostr.empty()) sc.Nostr = {f.nostr};
      sc.Firebase = f.firebase;
      sc.Me = me;
      sc.Log = AgentLog();
      sc.NostrOptions.ca_file = f.nostrCA;
      // The transport is opened on the invite's room ID with a token that is never cancelled.
      auto opened = signal::OpenTransport(CancelToken(), code->RoomID, sc);
      if (!opened) return Emit("joinerr " + opened.error().Text()), 1;
      tr = std::move(*opened);
      peer::Options o;
      // The rogue side makes the WebRTC offer itself, as a joiner does.
      o.certificate = *peer::NewCertificate();
      o.offerer = true;
      o.loopback_only = true;
      p = std::move(*peer::Peer::New(std::move(o)));
      p->SetOnOpen([](std::string_view l) { Emit("open " + std::string(l)); });
      p->SetOnCtl([](ByteView b) { Emit("ctl " + std::string(AsChars(b))); });
      p->SetOnAware([](ByteView b) { Emit("aware " + std::string(AsChars(b))); });
      auto offer = p->Offer();
      identity::JoinOffer jo;
      jo.SDP.Type = "offer";
      jo.SDP.Sdp = offer->sdp;
      // The invite's token goes in the offer so the host takes it for a real joiner.
      jo.Token = code->Token;
      // A name far over the limit: the host cuts it.
      jo.Name = std::string(100, 'n');
      if (Error e = tr->Send(CancelToken(), identity::kTypeOffer, code->HostID, code->RoomID, jo.Json()))
        return Emit("joinerr " + e.Text()), 1;
      CancelSource limit;
      TaskGroup timer;
      // After 20 s this cancels `limit`, which makes the Read below fail with "no answer".
      // Cancelling `limit` earlier, once an answer is accepted, ends the wait.
      timer.Go([&] { limit.Token().WaitFor(std::chrono::seconds(20)) || (limit.Cancel(), true); });
      for (;;) {
        auto env = tr->Read(limit.Token());
        if (!env) return Emit("joinerr no answer"), 1;
        // Other envelope types and answers that do not parse are skipped while waiting.
        if (env->T != identity::kTypeAnswer) continue;
        auto sdp = identity::SDP::Parse(env->Body);
        if (!sdp) continue;
        if (Error e = p->Accept({"answer", sdp->Sdp})) return Emit("joinerr " + e.Text()), 1;
        break;
      }
      limit.Cancel();
      Emit("answered");
    } else if (t[0] == "rawctl" && p) {
      Error e = p->SendCtl(Rest(line, 1));
      Emit(e ? "senderr " + e.Text() : "sent");
    } else if (t[0] == "bigctl" && t.size() == 2 && p) {
      // A valid control message of exactly n bytes.
      size_t n = std::stoul(t[1]);
      // The head is 16 bytes and the tail 2, so n must be at least 18. For example, n = 20 gives
      // two 'a' characters.
      std::string head = R"({"t":"big","p":")", tail = R"("})";
      Error e = p->SendCtl(head + std::string(n - head.size() - tail.size(), 'a') + tail);
      Emit(e ? "senderr " + e.Text() : "sent");
    } else if (t[0] == "rawaware" && p) {
      Error e = p->SendAware(Rest(line, 1));
      Emit(e ? "senderr " + e.Text() : "sent");
    } else if (t[0] == "close" && p) {
      p->Close();
      Emit("closed");
    }
  }
  // The peer is closed and freed before the signalling transport is closed.
  if (p) p->Close();
  p.reset();
  if (tr) tr->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Status 2 means no mode or an unknown mode.
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "relay") return RunRelay(argc, argv);
  if (mode == "session") return RunSession(argc, argv);
  if (mode == "rogue") return RunRogue(argc, argv);
  return 2;
}
