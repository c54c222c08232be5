/*
 * Runs one room's peer-to-peer session, either as host or as participant. Signalling envelopes
 * arrive through signalLoop: the host admits offers and answers them in onOffer, while a
 * participant's connect sends one offer to the host and waits for the reply in an Inbox. Each
 * connection becomes a Member whose peer callbacks are posted to per-member lanes and handled by
 * onOpen, onCtl, onAware and onBoard; board frames are buffered until Attach supplies an engine.
 * mu_ guards the member map, reservations, invites, engine and buffers. Close cancels ctx_, closes
 * every member and waits for all tasks.
 */
#include "net/netsync/session.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/beast/http/fields.hpp>

#include "base/text.h"
#include "net/netsync/turncred.h"
#include "net/reqauth/reqauth.h"

namespace kivora::netsync {

namespace {

using Clock = std::chrono::steady_clock;

TimePoint WallNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Truncates by code points, not bytes, so a multi-byte character is never split. With a limit of
// 3, "çiçek" (5 code points, 8 bytes) would become "çiç".
std::string CutName(std::string_view name) {
  std::u32string cps = DecodeUtf8(name);
  if (cps.size() <= kMaxName) return std::string(name);
  cps.resize(kMaxName);
  return EncodeUtf8(cps);
}

// Waits on `cv` until `ready` holds, `ctx` ends or `deadline` passes.
template <typename Pred>
void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const CancelToken& ctx,
               Clock::time_point deadline, Pred ready) {
  // The cancel callback takes the mutex briefly before notifying. A notification therefore cannot
  // fall between the waiter's predicate check and its sleep, where it would be lost.
  std::mutex* mu = lk.mutex();
  auto reg = ctx.OnCancel([mu, &cv] {
    { std::lock_guard g(*mu); }
    cv.notify_all();
  });
  // Returns at the deadline even when nothing is ready; callers read the shared state afterwards
  // to find out which case happened.
  cv.wait_until(lk, deadline, [&] { return ctx.Cancelled() || ready(); });
}

}  // namespace

std::vector<std::string> DefaultSTUN() { return {"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"}; }

// Doubles the delay up to kRejoinMax: 1 s becomes 2 s, then 4 s, until the cap is reached.
std::chrono::milliseconds NextRejoinDelay(std::chrono::milliseconds d) { return std::min(d * 2, kRejoinMax); }

// One member: its connection and three lanes, each a task that runs that
// member's events of one kind in arrival order. Control and awareness never
// wait behind board frames being merged and relayed, nor behind file data.
struct Session::Member {
  using Event = std::function<void(const std::shared_ptr<Member>&)>;
  // kLanes counts the lanes and sizes the queue arrays.
  enum Lane { kCtlLane, kBoardLane, kFileLane, kLanes };

  Member(std::string i, std::string n, std::unique_ptr<peer::Peer> p)
      : id(std::move(i)), name(std::move(n)), peer(std::move(p)) {}
  ~Member() {
    if (peer) peer->Close();
  }

  const std::string id;
  const std::string name;
  const std::unique_ptr<peer::Peer> peer;
  // Read with exchange, so "up" is reported once and "down" only after an "up".
  std::atomic<bool> up{false};  // "control" opened and was reported

  // Events posted after Stop are dropped. The notify happens after the lock is released.
  void Post(Lane lane, Event ev) {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      q[lane].push_back(std::move(ev));
    }
    cv.notify_all();
  }
  // Queued events move into a local array and are destroyed after the lock is released, so
  // whatever they captured is never freed while mu is held. The notify wakes every lane so each
  // Run loop exits.
  void Stop() {
    std::deque<Event> dropped[kLanes];
    {
      std::lock_guard lk(mu);
      stopped = true;
      for (int i = 0; i < kLanes; ++i) dropped[i].swap(q[i]);
    }
    cv.notify_all();
  }
  // The task of one lane; keeps the member alive until it is stopped.
  static void Run(std::shared_ptr<Member> self, Lane lane) {
    for (;;) {
      Event ev;
      {
        std::unique_lock lk(self->mu);
        self->cv.wait(lk, [&] { return self->stopped || !self->q[lane].empty(); });
        if (self->stopped) break;
        ev = std::move(self->q[lane].front());
        self->q[lane].pop_front();
      }
      ev(self);
    }
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> q[kLanes];
  bool stopped = false;
};

// The participant's queues of one answer and one refusal, and the opening of
// the current attempt's control channel. Written without waiting: a late or
// repeated item is dropped. Replies are taken only while an attempt waits for
// them: a channel that replays older envelopes to a new transport (the
// database keeps them for a while) must not answer an offer it never saw.
struct Session::Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<identity::SDP> answer;
  std::optional<std::string> refusal;
  bool waiting = false;
  // Compared by pointer only; Opened counts only when it comes from this member.
  const Member* expecting = nullptr;
  bool opened = false;

  // Keeps the first answer of the current wait; later ones are ignored until Expect resets the
  // slot.
  void OfferAnswer(identity::SDP s) {
    {
      std::lock_guard lk(mu);
      if (!waiting || answer) return;
      answer = std::move(s);
    }
    cv.notify_all();
  }
  void OfferRefusal(std::string r) {
    {
      std::lock_guard lk(mu);
      if (!waiting || refusal) return;
      refusal = std::move(r);
    }
    cv.notify_all();
  }
  void Opened(const Member* m) {
    {
      std::lock_guard lk(mu);
      if (expecting != m) return;
      opened = true;
    }
    cv.notify_all();
  }
  // Starts (or ends) an attempt's wait for replies to `m`'s offer.
  void Expect(const Member* m, bool wait) {
    std::lock_guard lk(mu);
    answer.reset();
    refusal.reset();
    waiting = wait;
    expecting = m;
    opened = false;
  }
};

Session::Session(Config cfg, std::string room, std::string hostID, bool isHost)
    : cfg_(std::move(cfg)), room_(std::move(room)), hostID_(std::move(hostID)), isHost_(isHost) {
  me_ = cfg_.Me.ID();
  // A zero or negative timeout falls back to kDefaultJoinTimeout.
  if (cfg_.JoinTimeout <= std::chrono::milliseconds(0)) cfg_.JoinTimeout = kDefaultJoinTimeout;
  // Only participants get an inbox; the host leaves inbox_ null, and onOpen checks for that.
  if (!isHost_) inbox_ = std::make_unique<Inbox>();
}

Session::~Session() { Close(); }

Error Session::openTransport(const CancelToken& ctx) {
  signal::Config sc;
  sc.Relay = cfg_.Relay;
  sc.Nostr = cfg_.Nostr;
  sc.Firebase = cfg_.Firebase;
  sc.Me = cfg_.Me;
  sc.Log = cfg_.Log;
  sc.NostrOptions = cfg_.NostrOptions;
  // tr_ is set only on success, and Close closes it only when it is set.
  auto tr = signal::OpenTransport(ctx, room_, sc);
  if (!tr) return tr.error();
  tr_ = std::move(*tr);
  return Error();
}

Result<std::unique_ptr<Session>> Session::Host(const CancelToken& ctx, const std::string& room, Config cfg) {
  std::string me = cfg.Me.ID();
  // The host's own ID serves as hostID.
  std::unique_ptr<Session> s(new Session(std::move(cfg), room, me, true));
  if (Error e = s->openTransport(ctx)) {
    s->Close();
    return e;
  }
  s->tasks_.Go([p = s.get()] { p->signalLoop(); });
  return s;
}

Result<std::unique_ptr<Session>> Session::Join(const CancelToken& ctx, std::string_view code, Config cfg) {
  if (!cfg.HasSignalling()) return signal::kErrNotConfigured;
  auto c = invite::Parse(code);
  if (!c) return c.error();
  std::unique_ptr<Session> s(new Session(std::move(cfg), c->RoomID, c->HostID, false));
  // Set before connect, which puts the token into the offer.
  s->token_ = c->Token;
  if (Error e = s->openTransport(ctx)) {
    s->Close();
    return e;
  }
  // The signal loop must already be running when connect starts waiting, because it is what
  // delivers the answer or refusal into the inbox.
  s->tasks_.Go([p = s.get()] { p->signalLoop(); });
  if (Error e = s->connect(ctx)) {
    s->Close();
    return e;
  }
  return s;
}

// ---- signalling ----

void Session::signalLoop() {
  const CancelToken ctx = ctx_.Token();
  while (!ctx.Cancelled()) {
    auto r = tr_->Read(ctx);
    if (!r) {
      // Read errors other than a closed transport are retried after 200 ms; WaitFor returns early
      // when the session is cancelled.
      if (ctx.Cancelled() || r.error().Is(signal::kErrClosed)) return;
      ctx.WaitFor(std::chrono::milliseconds(200));
      continue;
    }
    identity::Envelope env = std::move(*r);
    if (env.Room != room_) continue;
    if (isHost_) {
      // Each offer runs in its own task, so admitting and answering one newcomer does not hold up
      // reading the next envelope.
      if (env.T == identity::kTypeOffer) tasks_.Go([this, env = std::move(env)]() mutable { onOffer(std::move(env)); });
      continue;
    }
    // A participant accepts replies only from the host named in its invite.
    if (env.From != hostID_) continue;
    if (env.T == identity::kTypeRefuse) {
      if (auto ref = identity::Refusal::Parse(env.Body)) inbox_->OfferRefusal(ref->Reason);
    } else if (env.T == identity::kTypeAnswer) {
      auto sdp = identity::SDP::Parse(env.Body);
      if (sdp && sdp->Type == "answer" && sdp->Sdp.size() <= kMaxSDP) inbox_->OfferAnswer(std::move(*sdp));
    }
  }
}

Session::Admission Session::admit(const std::string& who, const std::string& token) {
  std::lock_guard lk(mu_);
  // Counts connected members, reserved places and the host itself: 3 connected and 1 pending give
  // 5.
  const size_t people = peers_.size() + pending_ + 1;
  if (admitted_.count(who)) {
    // A returning person replaces its own connection; one who is no longer a
    // member still needs a free place, or the room would exceed its capacity.
    if (!peers_.count(who) && people >= kMaxPeople) return Admission::kFull;
    // Each kAdmitted reserves a place in pending_; newPeer, called with reserved set, gives it
    // back whether it succeeds or fails.
    ++pending_;
    return Admission::kAdmitted;
  }
  // Locking and invites apply only to newcomers; a person already admitted, including one added by
  // Readmit, passes both checks.
  if (locked_.load()) return Admission::kLocked;
  if (people >= kMaxPeople) return Admission::kFull;
  auto it = invites_.find(token);
  // Redeem returns an Error, so the negation means the token was redeemed. The person is
  // remembered and can later return without an invite.
  if (it != invites_.end() && !it->second.Redeem(token, who, WallNow())) {
    admitted_.insert(who);
    ++pending_;
    return Admission::kAdmitted;
  }
  return Admission::kInvalid;
}

void Session::onOffer(identity::Envelope env) {
  const CancelToken ctx = ctx_.Token();
  auto offer = identity::JoinOffer::Parse(env.Body);
  if (!offer || offer->SDP.Type != "offer" || offer->SDP.Sdp.size() > kMaxSDP) return;
  const std::string who = env.From;
  // Offers signed with the host's own ID are ignored.
  if (who == me_) return;
  const Admission a = admit(who, offer->Token);
  if (a == Admission::kInvalid) {
    // Silence: a stranger learns nothing about the room.
    cfg_.Log.Warn("katılma reddedildi: davet geçersiz", {{"kişi", LogPerson(who)}});
    return;
  }
  if (a != Admission::kAdmitted) {
    // Full and locked rooms get an explicit refusal, unlike an invalid invite, so the
    // participant's connect can report kErrFull or kErrLocked.
    const std::string_view reason = a == Admission::kFull ? kReasonFull : kReasonLocked;
    cfg_.Log.Info("katılma reddedildi", {{"neden", reason}, {"kişi", LogPerson(who)}});
    identity::Refusal ref;
    ref.Reason = std::string(reason);
    if (Error e = tr_->Send(ctx, identity::kTypeRefuse, who, room_, ref.Json()))
      cfg_.Log.Debug("ret gönderilemedi", {{"kişi", LogPerson(who)}, {"err", e}});
    return;
  }
  // The newcomer replaces an earlier connection of the same person.
  if (auto old = member(who)) {
    // The earlier connection is removed and closed before the new one is built, so its end does
    // not remove or report the replacement.
    removeMember(old);
    closeMember(old);
  }
  // reserved is true here, so newPeer releases the place reserved by admit.
  auto made = newPeer(ctx, who, CutName(offer->Name), false, true);
  if (!made) {
    cfg_.Log.Warn("eş kurulamadı", {{"err", made.error()}});
    return;
  }
  std::shared_ptr<Member> m = std::move(*made);
  auto answer = m->peer->Answer(peer::SDP{"offer", offer->SDP.Sdp});
  if (!answer) {
    cfg_.Log.Warn("yanıt üretilemedi", {{"kişi", LogPerson(who)}, {"err", answer.error()}});
    // The new member is already in peers_, so each later failure removes and closes it again.
    removeMember(m);
    closeMember(m);
    return;
  }
  identity::SDP out;
  out.Type = "answer";
  out.Sdp = std::move(answer->sdp);
  if (Error e = tr_->Send(ctx, identity::kTypeAnswer, who, room_, out.Json())) {
    cfg_.Log.Warn("yanıt gönderilemedi", {{"kişi", LogPerson(who)}, {"err", e}});
    removeMember(m);
    closeMember(m);
  }
}

// ---- joining ----

Error Session::connect(const CancelToken& ctx) {
  // One limit covers the whole attempt, from building the connection (TURN
  // credentials and candidate gathering included) to the open control channel.
  const auto deadline = Clock::now() + cfg_.JoinTimeout;
  // A child of ctx_, so closing the session also ends the attempt; the registration below passes
  // the caller's cancellation on to it as well.
  CancelSource attempt(ctx_.Token());
  auto reg = ctx.OnCancel([&attempt] { attempt.Cancel(); });
  const CancelToken actx = attempt.Token();

  Inbox& in = *inbox_;
  // Rolls back an attempt: stops the inbox wait, removes and closes the member, and reports it
  // gone only if it was reported up. A cancelled attempt returns kErrContext whatever the original
  // error was.
  auto fail = [&](const std::shared_ptr<Member>& m, Error e) {
    in.Expect(nullptr, false);
    if (m) {
      const bool removed = removeMember(m);
      closeMember(m);
      if (removed && m->up.exchange(false) && cfg_.OnPeer) cfg_.OnPeer(m->id, m->name, false);
    }
    return actx.Cancelled() ? signal::kErrContext : e;
  };

  auto made = newPeer(actx, hostID_, "", true, false);
  if (!made) return fail(nullptr, made.error());
  std::shared_ptr<Member> m = std::move(*made);
  // Expecting the member without waiting, so no reply can be taken before the offer has been sent.
  in.Expect(m.get(), false);
  auto offer = m->peer->Offer();
  if (!offer) return fail(m, offer.error());
  identity::JoinOffer jo;
  jo.SDP.Type = "offer";
  jo.SDP.Sdp = std::move(offer->sdp);
  jo.Token = token_;
  jo.Name = cfg_.Name;
  // Waiting is switched on just before sending, so an answer that comes back quickly is not
  // dropped.
  in.Expect(m.get(), true);
  if (Error e = tr_->Send(actx, identity::kTypeOffer, hostID_, room_, jo.Json())) return fail(m, e);
  cfg_.Log.Debug("katılma teklifi gönderildi", {{"kişi", LogPerson(hostID_)}});

  std::optional<identity::SDP> answer;
  std::optional<std::string> refusal;
  {
    std::unique_lock lk(in.mu);
    WaitUntil(lk, in.cv, actx, deadline, [&] { return in.answer || in.refusal; });
    answer.swap(in.answer);
    // An answer wins over a refusal if both came in.
    if (!answer) refusal.swap(in.refusal);
  }
  if (actx.Cancelled()) return fail(m, signal::kErrContext);
  if (refusal) {
    if (*refusal == kReasonFull) return fail(m, kErrFull);
    if (*refusal == kReasonLocked) return fail(m, kErrLocked);
    // An unknown refusal reason is reported like a missing answer.
    return fail(m, kErrNoAnswer);
  }
  if (!answer) return fail(m, kErrNoAnswer);
  // The answer must be accepted before waiting for the channel, since the control channel opens
  // only after that.
  if (Error e = m->peer->Accept(peer::SDP{"answer", answer->Sdp})) return fail(m, e);

  bool opened;
  {
    std::unique_lock lk(in.mu);
    WaitUntil(lk, in.cv, actx, deadline, [&] { return in.opened; });
    opened = in.opened;
  }
  // Ends the wait, so any later replies or opens are ignored.
  in.Expect(nullptr, false);
  if (actx.Cancelled()) return fail(m, signal::kErrContext);
  if (!opened) return fail(m, kErrNoAnswer);
  return Error();
}

void Session::rejoin() {
  // Only one rejoin loop runs at a time; more calls while it runs return at once.
  if (rejoining_.exchange(true)) return;
  tasks_.Go([this] {
    const CancelToken ctx = ctx_.Token();
    auto delay = kRejoinFirst;
    while (!ctx.Cancelled()) {
      // Waits before every attempt, first kRejoinFirst, then doubling up to kRejoinMax; the loop
      // ends when the session closes.
      if (ctx.WaitFor(delay)) break;
      cfg_.Log.Debug("host'a yeniden bağlanılıyor", {{"bekleme", static_cast<int64_t>(delay.count())}});
      delay = NextRejoinDelay(delay);
      Error e = connect(ctx);
      if (!e) {
        cfg_.Log.Info("host'a yeniden bağlanıldı");
        break;
      }
      cfg_.Log.Debug("yeniden bağlanılamadı", {{"err", e}});
    }
    rejoining_.store(false);
  });
}

// ---- members ----

std::vector<peer::IceServer> Session::relayICE(const CancelToken& ctx) {
  std::string base = cfg_.Relay;
  while (!base.empty() && base.back() == '/') base.pop_back();
  boost::beast::http::fields f;
  // Sign returns an Error; on failure no TURN servers are used and newPeer falls back to STUN.
  if (reqauth::Sign(f, cfg_.Me.Device, "GET", "/turn-cred", WallNow())) return {};
  http::Request req;
  req.url = base + "/turn-cred";
  for (const auto& h : f) req.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
  // The response body is limited to kMaxTurnCred bytes.
  auto resp = cfg_.HTTP.Do(ctx, req, kMaxTurnCred);
  if (!resp || resp->status != 200) {
    cfg_.Log.Debug("TURN bilgisi alınamadı", {{"err", resp ? Error::New(resp->StatusText()) : resp.error()}});
    return {};
  }
  return ParseTurnCred(resp->body);
}

Result<std::shared_ptr<Session::Member>> Session::newPeer(const CancelToken& ctx, const std::string& id,
                                                           const std::string& name, bool offerer, bool reserved) {
  // Gives back the place reserved by admit on every early failure, so a failed setup does not hold
  // a room place.
  auto release = [&] {
    if (!reserved) return;
    std::lock_guard lk(mu_);
    --pending_;
  };
  auto cert = peer::NewCertificate();
  if (!cert) {
    release();
    return cert.error();
  }
  peer::Options o;
  o.certificate = *cert;
  o.offerer = offerer;
  o.loopback_only = cfg_.LoopbackOnly;
  if (!cfg_.Relay.empty()) o.ice_servers = relayICE(ctx);
  if (o.ice_servers.empty() && !cfg_.STUN.empty()) o.ice_servers.push_back(peer::IceServer{cfg_.STUN, "", ""});
  auto p = peer::Peer::New(std::move(o));
  if (!p) {
    release();
    return p.error();
  }
  auto m = std::make_shared<Member>(id, name, std::move(*p));
  // Handlers are installed before the member is published in peers_ and before its lanes start.
  install(m);
  std::shared_ptr<Member> old;
  bool closed;
  {
    std::lock_guard lk(mu_);
    // The reservation turns into a member under the same lock, so admit never counts this person
    // twice or not at all.
    if (reserved) --pending_;
    closed = closed_;
    if (!closed) {
      auto& slot = peers_[id];
      old = std::move(slot);
      slot = m;
    }
  }
  // Close ran during setup, so the new member is closed instead of being added.
  if (closed) {
    closeMember(m);
    return signal::kErrContext;
  }
  // A connection of the same person that got in meanwhile is replaced and closed.
  if (old) closeMember(old);
  for (int lane = 0; lane < Member::kLanes; ++lane)
    tasks_.Go([m, lane] { Member::Run(m, static_cast<Member::Lane>(lane)); });
  return m;
}

void Session::install(const std::shared_ptr<Member>& m) {
  // The callbacks hold only a weak reference: the member owns the peer, and the peer owns the
  // callbacks.
  std::weak_ptr<Member> w = m;
  // Everything but media runs on the member's lanes, so a handler may send to
  // other members without blocking a stack thread.
  auto post = [w](Member::Lane lane, Member::Event ev) {
    if (auto s = w.lock()) s->Post(lane, std::move(ev));
  };
  using L = Member::Lane;
  peer::Peer& p = *m->peer;
  // The board open goes to the board lane, so the full state is sent in order with the board
  // frames.
  p.SetOnOpen([this, post](std::string_view label) {
    // The board's whole state goes out in the lane of board frames.
    post(label == peer::kBoard ? L::kBoardLane : L::kCtlLane,
         [this, l = std::string(label)](const std::shared_ptr<Member>& mm) { onOpen(mm, l); });
  });
  p.SetOnCtl([this, post](ByteView b) {
    post(L::kCtlLane, [this, msg = Bytes(b.begin(), b.end())](const std::shared_ptr<Member>& mm) { onCtl(mm, msg); });
  });
  p.SetOnAware([this, post](ByteView b) {
    post(L::kCtlLane, [this, msg = Bytes(b.begin(), b.end())](const std::shared_ptr<Member>& mm) { onAware(mm, msg); });
  });
  p.SetOnBoard([this, post](ByteView b) {
    post(L::kBoardLane, [this, msg = Bytes(b.begin(), b.end())](const std::shared_ptr<Member>& mm) mutable {
      onBoard(mm, std::move(msg));
    });
  });
  p.SetOnFile([this, post](ByteView b) {
    post(L::kFileLane, [this, msg = Bytes(b.begin(), b.end())](const std::shared_ptr<Member>& mm) {
      if (cfg_.OnFile) cfg_.OnFile(mm->id, msg);
    });
  });
  p.SetOnKeyframeRequest([this, post](std::string_view track) {
    post(L::kCtlLane, [this, t = std::string(track)](const std::shared_ptr<Member>& mm) {
      if (cfg_.OnKeyframeRequest) cfg_.OnKeyframeRequest(mm->id, t);
    });
  });
  // Audio and video call the application directly on the connection's thread, without lanes.
  p.SetOnAudio([this, id = m->id](ByteView opus, uint16_t seq) {
    if (cfg_.OnAudio) cfg_.OnAudio(id, opus, seq);
  });
  p.SetOnVideo([this, id = m->id](std::string_view track, ByteView frame, bool key) {
    if (cfg_.OnVideo) cfg_.OnVideo(id, track, frame, key);
  });
  p.SetOnState([this, post](peer::State s) {
    if (s != peer::State::kFailed && s != peer::State::kClosed) return;
    // A failed or closed connection ends the member on its control lane, after the control events
    // queued before it.
    post(L::kCtlLane, [this](const std::shared_ptr<Member>& mm) { onGone(mm, true); });
  });
}

void Session::onOpen(const std::shared_ptr<Member>& m, const std::string& label) {
  if (label == peer::kBoard) {
    // Only the host sends its whole board to a member whose board channel opens.
    if (!isHost_) return;
    std::shared_ptr<boardsync::Engine> eng;
    {
      std::lock_guard lk(mu_);
      eng = eng_;
    }
    if (eng) sendFrames(m, eng->FullState());
  } else if (label == peer::kControl) {
    // The exchange reports a member up once, however often the control channel opens.
    if (!m->up.exchange(true) && cfg_.OnPeer) cfg_.OnPeer(m->id, m->name, true);
    if (inbox_) inbox_->Opened(m.get());
  }
}

void Session::onCtl(const std::shared_ptr<Member>& m, const Bytes& msg) {
  if (msg.size() > kMaxCtl) return;
  auto c = identity::ParseCtl(AsChars(msg));
  if (!c) return;
  // The host names the sender itself; a participant hears only the host, who
  // may speak for someone else.
  if (isHost_ || c->From.empty()) c->From = m->id;
  // A board-sync request from the host makes the participant send its own document instead of
  // passing the message on.
  if (!isHost_ && c->T == identity::kCtlBoardSync) {
    std::shared_ptr<boardsync::Engine> eng;
    {
      std::lock_guard lk(mu_);
      eng = eng_;
    }
    if (!eng) return;
    auto own = eng->OwnState();
    if (!own.empty()) sendFrames(m, own);
    return;
  }
  if (cfg_.OnCtl) cfg_.OnCtl(m->id, *c);
}

void Session::onAware(const std::shared_ptr<Member>& m, const Bytes& msg) {
  if (msg.size() > kMaxAware) return;
  auto a = board::AwarenessFromJson(AsChars(msg));
  if (!a) return;
  if (isHost_) {
    // The host stamps the sender and relays the awareness to every other member.
    a->Peer = m->id;
    const std::string json = board::AwarenessToJson(*a);
    for (const auto& o : members()) {
      if (o->id != m->id) (void)o->peer->SendAware(json);
    }
  }
  if (cfg_.OnAware) cfg_.OnAware(*a);
}

void Session::onBoard(const std::shared_ptr<Member>& m, Bytes frame) {
  std::shared_ptr<boardsync::Engine> eng;
  {
    std::lock_guard lk(mu_);
    // Buffered while no engine is attached or while Attach drains, so frames reach the engine in
    // arrival order. The total is capped at kMaxEarly bytes, and frames beyond that are dropped.
    if (!eng_ || draining_) {
      if (earlyBytes_ + frame.size() > kMaxEarly) {
        cfg_.Log.Debug("bekleyen tahta çerçevesi sığmadı", {{"kişi", LogPerson(m->id)}, {"boy", frame.size()}});
        return;
      }
      earlyBytes_ += frame.size();
      early_.emplace_back(m->id, std::move(frame));
      return;
    }
    eng = eng_;
  }
  applyBoard(*eng, m->id, frame, false);
}

void Session::applyBoard(boardsync::Engine& eng, const std::string& from, ByteView frame, bool early) {
  // A frame from a member without drawing permission is dropped, and the member is marked so that
  // its next frame triggers a resync.
  if (isHost_ && cfg_.AllowBoard && !cfg_.AllowBoard(from)) {
    cfg_.Log.Warn("çizim izni olmayan katılımcının tahta çerçevesi atıldı", {{"kişi", LogPerson(from)}});
    std::lock_guard lk(mu_);
    resync_.insert(from);
    return;
  }
  Error err = eng.Remote(from, frame);
  if (err) {
    if (early) {
      cfg_.Log.Warn("bekleyen tahta çerçevesi reddedildi", {{"err", err}});
    } else {
      cfg_.Log.Warn("tahta çerçevesi reddedildi", {{"kişi", LogPerson(from)}, {"err", err}});
    }
  }
  if (!isHost_) return;
  bool marked;
  {
    std::lock_guard lk(mu_);
    marked = resync_.erase(from) > 0;
  }
  // The host asks for a resync when the member was marked or the engine reported kErrResync.
  if (!marked && !err.Is(boardsync::kErrResync)) return;
  // The participant answers with its whole own document.
  identity::Ctl c;
  c.T = std::string(identity::kCtlBoardSync);
  c.From = me_;
  if (auto m = member(from)) (void)m->peer->SendCtl(c.Json());
}

void Session::onGone(const std::shared_ptr<Member>& m, bool rejoinAfter) {
  const bool removed = removeMember(m);
  closeMember(m);
  // Nothing is reported when the member was already replaced or removed.
  if (!removed) return;  // already replaced by a newer connection
  const bool wasUp = m->up.exchange(false);
  if (wasUp && cfg_.OnPeer) cfg_.OnPeer(m->id, m->name, false);
  // A participant whose join attempt is still running lets that attempt fail on its own.
  if (!isHost_ && rejoinAfter && wasUp && !ctx_.Token().Cancelled()) rejoin();
}

bool Session::removeMember(const std::shared_ptr<Member>& m) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(m->id);
  // Removes only when the map still holds this exact member, so an old connection's end cannot
  // remove its replacement.
  if (it == peers_.end() || it->second != m) return false;
  peers_.erase(it);
  return true;
}

void Session::closeMember(const std::shared_ptr<Member>& m) {
  m->Stop();
  m->peer->Close();
  // The connection is torn down where the last reference goes, and that must
  // not be a stack thread of another connection (a media handler's snapshot of
  // the members): tearing down blocks on this connection's threads.
  tasks_.Go([last = m]() mutable {
    // Waits up to 500 × 10 ms = 5 s for other references to go, then drops its own anyway.
    for (int i = 0; i < 500 && last.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    last.reset();
  });
}

void Session::sendFrames(const std::shared_ptr<Member>& m, const std::vector<Bytes>& frames) {
  // Stops at the first failed frame, since the rest of the state would be incomplete.
  for (const auto& f : frames) {
    if (Error e = m->peer->SendBoard(f)) {
      cfg_.Log.Warn("tahta durumu gönderilemedi", {{"kişi", LogPerson(m->id)}, {"err", e}});
      return;
    }
  }
}

std::shared_ptr<Session::Member> Session::member(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second;
}

// A snapshot, so sending to members happens without holding mu_.
std::vector<std::shared_ptr<Session::Member>> Session::members() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Member>> out;
  out.reserve(peers_.size());
  for (const auto& [id, m] : peers_) out.push_back(m);
  return out;
}

// ---- operations ----

Result<std::pair<invite::Invite, std::string>> Session::NewInvite(std::chrono::nanoseconds validity) {
  if (!isHost_) return kErrNotHost;
  invite::Invite inv = invite::New(room_, std::string(invite::kRoleLearner), validity);
  std::string link = inv.URL(me_);
  {
    std::lock_guard lk(mu_);
    // Stored by token so admit can look the invite up.
    invites_[inv.Token] = inv;
  }
  return std::make_pair(std::move(inv), std::move(link));
}

void Session::Readmit(const std::vector<std::string>& ids) {
  if (!isHost_) return;
  std::lock_guard lk(mu_);
  for (const auto& id : ids) {
    // Only well-formed person IDs other than the host's are added; these later pass admit without
    // an invite, even when the room is locked.
    if (identity::IsPersonID(id) && id != me_) admitted_.insert(id);
  }
}

void Session::Attach(std::shared_ptr<boardsync::Engine> eng) {
  if (!eng) return;
  {
    std::lock_guard lk(mu_);
    eng_ = eng;
    // The engine is swapped, and the drain already running applies what is buffered.
    if (draining_) return;  // the running drain applies what is buffered
    draining_ = true;
  }
  // Frames that arrive meanwhile queue behind the buffered ones, so every
  // member's frames reach the engine in the order they came.
  for (;;) {
    std::vector<std::pair<std::string, Bytes>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(early_);
      earlyBytes_ = 0;
      // draining_ is cleared under the same lock as the empty check, so each frame either joins a
      // batch or goes to the engine directly afterwards.
      if (batch.empty()) {
        draining_ = false;
        break;
      }
    }
    for (const auto& [from, frame] : batch) applyBoard(*eng, from, frame, true);
  }
}

Error Session::SendCtl(const std::string& to, identity::Ctl ctl) {
  ctl.From = me_;
  const std::string json = ctl.Json();
  bool any = false;
  for (const auto& m : members()) {
    // An empty `to` sends to every member.
    if (!to.empty() && m->id != to) continue;
    // SendCtl returns an Error, so the negation marks a success. The call succeeds if at least one
    // member received the message.
    if (!m->peer->SendCtl(json)) any = true;
  }
  return any ? Error() : kErrNotConnected;
}

void Session::SendAware(board::Awareness a) {
  a.Peer = me_;
  const std::string json = board::AwarenessToJson(a);
  for (const auto& m : members()) (void)m->peer->SendAware(json);
}

void Session::BroadcastBoard(const Bytes& frame, const std::string& skip) {
  for (const auto& m : members()) {
    if (m->id == skip) continue;
    if (Error e = m->peer->SendBoard(frame))
      cfg_.Log.Debug("tahta çerçevesi gönderilemedi", {{"kişi", LogPerson(m->id)}, {"err", e}});
  }
}

Error Session::SendFile(const std::string& to, const std::vector<Bytes>& frames) {
  auto m = member(to);
  if (!m) return kErrNotConnected;
  return m->peer->SendFile(frames);
}

void Session::SendAudio(const std::string& to, ByteView opus) {
  for (const auto& m : members()) {
    // The host sends only to `to`; a participant sends to every member it holds.
    if (isHost_ && m->id != to) continue;
    (void)m->peer->WriteAudio(opus);
  }
}

void Session::SendVideo(const std::string& to, const std::string& skip, std::string_view track, ByteView frame,
                        std::chrono::microseconds duration) {
  for (const auto& m : members()) {
    if (m->id == skip) continue;
    // A host with a non-empty `to` sends only to that member; `skip` is excluded in every case.
    if (isHost_ && !to.empty() && m->id != to) continue;
    (void)m->peer->WriteVideo(track, frame, duration);
  }
}

void Session::RequestKeyframe(const std::string& id, std::string_view track) {
  if (auto m = member(id)) m->peer->RequestKeyframe(track);
}

int64_t Session::SendBudget() const {
  int64_t best = 0;
  for (const auto& m : members()) {
    int64_t e = m->peer->SendEstimate();
    // The smallest positive estimate wins: estimates 0, 800000 and 500000 give 500000; 0 means no
    // estimate is known.
    if (e > 0 && (best == 0 || e < best)) best = e;
  }
  return best;
}

std::map<std::string, std::string> Session::Peers() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, m] : peers_) out[id] = m->name;
  return out;
}

std::vector<std::string> Session::PeerIDs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, m] : peers_) out.push_back(id);
  return out;
}

std::string Session::Route(const std::string& id) const {
  auto m = member(id);
  if (!m) return std::string(kRouteConnecting);
  auto pair = m->peer->SelectedPair();
  if (!pair) return std::string(kRouteConnecting);
  // The route counts as relayed if either end of the selected pair is a relay candidate.
  if (pair->local == "relay" || pair->remote == "relay") return std::string(kRouteRelay);
  return std::string(kRouteDirect);
}

void Session::Bye(std::string_view reason, std::chrono::milliseconds wait) {
  identity::ByeBody b;
  b.Reason = std::string(reason);
  identity::Ctl c;
  c.T = std::string(identity::kCtlBye);
  c.From = me_;
  c.Payload = b.Json();
  const std::string json = c.Json();
  const auto ms = members();
  // Sends to everyone first, then flushes within one shared deadline: with 500 ms, if the first
  // flush takes 300 ms, the next gets at most 200 ms.
  for (const auto& m : ms) (void)m->peer->SendCtl(json);
  const auto deadline = Clock::now() + wait;
  for (const auto& m : ms) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    m->peer->FlushCtl(left);
  }
}

void Session::Drop(const std::string& id) {
  // A closed connection reports nothing more, so the end is reported here.
  if (auto m = member(id)) onGone(m, true);
}

void Session::Close() {
  // Cancels first, so the signal loop, the rejoin loop and any connect stop waiting.
  ctx_.Cancel();
  std::map<std::string, std::shared_ptr<Member>> ms;
  bool first;
  {
    std::lock_guard lk(mu_);
    first = !closed_;
    closed_ = true;
    // Members are taken out under the lock and closed outside it.
    ms.swap(peers_);
  }
  for (const auto& [id, m] : ms) {
    m->Stop();
    m->peer->Close();
  }
  ms.clear();  // here, on the closing thread, unless a lane task still finishes an event
  tasks_.Wait();
  // Only the first Close closes the transport, and only after all tasks, including the signal loop
  // that reads it, have finished.
  if (first && tr_) tr_->Close();
}

}  // namespace kivora::netsync
