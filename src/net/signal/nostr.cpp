// The Nostr transport: sealed envelopes as ephemeral events of kind 24742 on
// public relays, found by the room tag of their 600-second bucket. Each
// transport signs with a fresh key of its own, so nothing links it to a person.
#include <mutex>

#include "net/nostr/pool.h"
#include "net/signal/transport.h"

namespace kivora::signal {
namespace {

using namespace std::chrono_literals;

const Error kErrNoRelay = Error::New("netsync: bağlı sinyal rölesi yok");
constexpr int64_t kKind = 24742;
constexpr int64_t kMaxAgeS = 120;

int64_t NowS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RoomTag takes a nanosecond time point, so the clock is cast to that precision before the bucket
// tag is derived.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

class NostrTransport : public Transport {
 public:
  NostrTransport(const std::vector<std::string>& urls, nostr::Key key, identity::Person me, invite::RoomKeys keys,
                 const Logger& log, const nostr::PoolOptions& opt)
      : key_(key), me_(std::move(me)), keys_(keys), pool_(urls, key, log, opt) {
    // Subscribes before the rotation task starts, so last_tag_ is set before that task first reads
    // it.
    last_tag_ = Subscribe();
    CancelToken tok = stop_.Token();
    tasks_.Go([this, tok] {
      // Checks once a minute whether the 600-second bucket has moved on, so a new bucket is picked
      // up at most about 60 s late. Because each subscription also covers the previous bucket,
      // events tagged just before the switch still arrive.
      RunEvery(tok, 60s, [this] {
        std::string now = invite::RoomTag(keys_.Tag, Now());
        if (now != last_tag_) last_tag_ = Subscribe();
      });
    });
  }

  ~NostrTransport() override { Close(); }

  Error Send(const CancelToken& ctx, std::string_view type, const std::string& to, const std::string& room,
             std::string_view body) override {
    // Waits up to 8 s for at least one relay connection, and fails before sealing if there is
    // none.
    if (!pool_.WaitConnected(ctx, 8s)) return kErrNoRelay;
    auto sealed = invite::Seal(keys_.Envelope, me_, type, to, room, body);
    if (!sealed) return sealed.error();
    nostr::Event ev;
    ev.Kind = kKind;
    // The tag comes from the send time, so sender and receiver in the same bucket match; a
    // receiver that has already moved on still hears it through its previous-bucket filter.
    ev.Tags = {{"x", invite::RoomTag(keys_.Tag, Now())}};
    ev.Content = std::move(*sealed);
    if (Error e = key_.Sign(ev)) return e;
    // A result of zero means no relay took the event, which is reported the same way as having no
    // connection.
    if (pool_.Publish(ev) == 0) return kErrNoRelay;
    return {};
  }

  Result<identity::Envelope> Read(const CancelToken& ctx) override {
    for (;;) {
      auto ev = pool_.Events().Pop(ctx);
      // An empty pop means either the caller's token was cancelled or the queue was closed; the
      // two cases give different errors.
      if (!ev) return ctx.Cancelled() ? kErrContext : kErrClosed;
      if (ev->CreatedAt < NowS() - kMaxAgeS) continue;
      // Events that invite::Open rejects (other rooms, other recipients, bad seals) are dropped
      // silently, and the loop waits for the next event.
      auto env = invite::Open(keys_.Envelope, me_, ev->Content);
      if (env) return std::move(*env);
    }
  }

  // Runs once. The rotation task is cancelled and joined before the pool closes, so it can never
  // subscribe on a closed pool.
  void Close() override {
    std::call_once(close_once_, [this] {
      stop_.Cancel();
      tasks_.Wait();
      pool_.Close();
    });
  }

 private:
  // Listens to the current bucket and the one before, from a minute ago.
  std::string Subscribe() {
    TimePoint now = Now();
    std::string tag = invite::RoomTag(keys_.Tag, now);
    // Filters on both the current tag and the tag from 600 s earlier, and asks only for events
    // from the last 60 seconds.
    pool_.Subscribe({kKind}, "x", {tag, invite::RoomTag(keys_.Tag, now - 600s)}, NowS() - 60);
    return tag;
  }

  nostr::Key key_;
  identity::Person me_;
  invite::RoomKeys keys_;
  nostr::Pool pool_;
  std::string last_tag_;  // only the rotation task touches it after start
  std::once_flag close_once_;
  CancelSource stop_;
  TaskGroup tasks_;
};

}  // namespace

// Each transport gets a freshly generated signing key. Room keys come from the room string, and a
// failure there aborts before any relay is contacted.
Result<std::unique_ptr<Transport>> NewNostrTransport(const std::vector<std::string>& urls,
                                                     const identity::Person& me, const std::string& room,
                                                     const Logger& log, const nostr::PoolOptions& opt) {
  auto keys = invite::DeriveRoomKeys(room);
  if (!keys) return keys.error();
  auto key = nostr::Key::New();
  if (!key) return key.error();
  return std::unique_ptr<Transport>(std::make_unique<NostrTransport>(urls, *key, me, *keys, log, opt));
}

}  // namespace kivora::signal
