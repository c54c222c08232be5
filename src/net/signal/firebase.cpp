// The Firebase transport: sealed envelopes pushed into a Realtime Database under
// "/m" and read back through event streams filtered by room tag. The server's
// clock decides freshness and tags, so the transport tracks its offset.
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/fileio.h"
#include "base/json_writer.h"
#include "net/http/http.h"
#include "net/signal/incoming.h"
#include "net/signal/transport.h"

namespace kivora::signal {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sealed envelopes larger than kMaxSealed are refused before any POST.
const Error kErrEnvelopeTooBig = Error::New("firebase: zarf çok büyük");
constexpr size_t kMaxSealed = 16000;
// Items whose server timestamp is more than 90 s older than the estimated server time are ignored.
constexpr int64_t kMaxAgeMs = 90000;
// How long a seen item key is remembered against repeats.
constexpr int64_t kSeenKeepMs = 900000;
// Send starts a cleanup at most once per this interval; cleanup deletes items older than
// kCleanupAgeMs.
constexpr int64_t kCleanupEveryMs = 120000;
constexpr int64_t kCleanupAgeMs = 330000;
// How often the set of streamed room tags is recomputed.
constexpr auto kManagerPeriod = 15s;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

class FirebaseTransport : public Transport {
 public:
  FirebaseTransport(std::string base, identity::Person me, invite::RoomKeys keys, std::string room, Logger log)
      : base_(TrimRight(std::move(base))),
        me_(std::move(me)),
        keys_(keys),
        room_(std::move(room)),
        log_(std::move(log)),
        push_client_(10s) {
    // The stream manager runs from construction until Close cancels ctx_.
    CancelToken tok = ctx_.Token();
    tasks_.Go([this, tok] { ManageStreams(tok); });
  }

  ~FirebaseTransport() override { Close(); }

  Error Send(const CancelToken& ctx, std::string_view type, const std::string& to, const std::string& room,
             std::string_view body) override {
    auto sealed = invite::Seal(keys_.Envelope, me_, type, to, room, body);
    if (!sealed) return sealed.error();
    if (sealed->size() > kMaxSealed) return kErrEnvelopeTooBig;
    JsonWriter w;
    w.BeginObject().Key("c").String(*sealed).Key("g").String(invite::RoomTag(keys_.Tag, ServerNow()));
    // "t" is a server-value placeholder that the database replaces with its own time on write, so
    // ages are measured on the server clock.
    w.Key("t").BeginObject().Key(".sv").String("timestamp").EndObject().EndObject();
    CancelSource call(ctx);
    // Close cancels ctx_, which aborts an in-flight POST.
    auto stop = ctx_.Token().OnCancel([call] { call.Cancel(); });
    auto res = push_client_.Do(call.Token(), http::Request{"POST", base_ + "/m.json", {}, w.str()}, 4096, true);
    if (!res) return res.error();
    // The clock is adjusted from the Date header even when the status is not 200.
    AdjustClock(*res);
    if (res->status != 200) return Error::New("firebase gönderim: " + res->StatusText());
    int64_t now = NowMs();
    int64_t last = last_cleanup_.load();
    // last_cleanup_ starts at 0, so the first successful send triggers a cleanup; compare_exchange
    // lets only one of several concurrent senders start it.
    if (now - last > kCleanupEveryMs && last_cleanup_.compare_exchange_strong(last, now)) {
      CancelToken tok = ctx_.Token();
      tasks_.Go([this, tok] { CleanUp(tok); });
    }
    return {};
  }

  Result<identity::Envelope> Read(const CancelToken& ctx) override {
    return PopIncoming(incoming_, ctx);
  }

  void Close() override {
    std::call_once(close_once_, [this] {
      ctx_.Cancel();
      incoming_.Close();
      tasks_.Wait();
    });
  }

 private:
  TimePoint ServerNow() const {
    return TimePoint(std::chrono::milliseconds(NowMs() + offset_ms_.load()));
  }

  void AdjustClock(const http::Response& res) {
    auto t = http::ParseHttpDate(res.Header("Date"));
    if (!t) return;
    // Date has whole-second resolution, so 500 ms is added to aim at mid-second. Example: Date
    // 1000000 ms, local 999000 ms gives offset 1500.
    offset_ms_.store(UnixMillis(*t) + 500 - NowMs());
  }

  // Keeps exactly one stream per wanted tag: unwanted ones are cancelled and removed, missing ones
  // started. Each stream's source hangs off tok, so Close cancels them all. The loop runs once at
  // once, then every kManagerPeriod.
  void ManageStreams(const CancelToken& tok) {
    std::map<std::string, CancelSource> streams;
    do {
      auto wanted = WantedTags(keys_.Tag, ServerNow());
      for (auto it = streams.begin(); it != streams.end();) {
        if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
          it->second.Cancel();
          it = streams.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& tag : wanted) {
        if (streams.count(tag)) continue;
        CancelSource src(tok);
        streams.emplace(tag, src);
        CancelToken st = src.Token();
        tasks_.Go([this, tag, st] { StreamLoop(tag, st); });
      }
    } while (!tok.WaitFor(kManagerPeriod));
  }

  void StreamLoop(const std::string& tag, const CancelToken& tok) {
    // Reconnect backoff: 1, 2, 4, 8, 16, then 30 s; a stream that lasted over 60 s resets it to 1
    // s before waiting.
    auto delay = std::chrono::milliseconds(1000);
    while (!tok.Cancelled()) {
      auto started = std::chrono::steady_clock::now();
      Error err = OneStream(tag, tok);
      if (tok.Cancelled()) return;
      log_.Debug("firebase akışı koptu", {{"err", err}});
      if (std::chrono::steady_clock::now() - started > 60s) delay = 1000ms;
      if (tok.WaitFor(delay)) return;
      delay = std::min<std::chrono::milliseconds>(delay * 2, 30000ms);
    }
  }

  Error OneStream(const std::string& tag, const CancelToken& tok) {
    // Filters items on child "g" equal to the tag; both values are JSON strings, hence the quotes.
    std::string url = base_ + "/m.json?equalTo=" + http::QueryEscape("\"" + tag + "\"") +
                      "&orderBy=" + http::QueryEscape("\"g\"");
    Error refused;
    std::string event;
    Error err = stream_client_.Stream(
        tok, http::Request{"GET", url, {{"Accept", "text/event-stream"}}, ""},
        [&](const http::Response& head) {
          // A non-200 head stops the stream; that refusal is returned in preference to the
          // stream's own error.
          if (head.status != 200) {
            refused = Error::New("firebase akış: " + head.StatusText());
            return false;
          }
          AdjustClock(head);
          return true;
        },
        [&](std::string_view line) -> Error {
          // An "event:" line sets the type used for the following "data:" lines.
          if (line.rfind("event:", 0) == 0) {
            event = std::string(TrimSpace(line.substr(6)));
          } else if (line.rfind("data:", 0) == 0) {
            if (event == "put" || event == "patch") {
              OnUpdate(TrimSpace(line.substr(5)), tok);
            } else if (event == "cancel" || event == "auth_revoked") {
              return Error::New("firebase akış: " + event);
            }
          }
          return {};
        });
    return refused ? refused : err;
  }

  void OnUpdate(std::string_view data, const CancelToken& tok) {
    json j = json::parse(data, nullptr, false);
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return;
    std::string path = j["path"];
    const json& payload = j.contains("data") ? j["data"] : json();
    // A "/" path carries a map of whole items; "/key" carries one item.
    if (path == "/") {
      if (!payload.is_object()) return;
      for (auto it = payload.begin(); it != payload.end(); ++it) OnItem(it.key(), it.value(), tok);
      return;
    }
    if (path.empty() || path[0] != '/') return;
    std::string key = path.substr(1);
    if (key.find('/') != std::string::npos) return;  // deeper paths are not whole items
    OnItem(key, payload, tok);
  }

  void OnItem(const std::string& key, const json& item, const CancelToken& tok) {
    if (!item.is_object()) return;
    auto c = item.find("c");
    auto t = item.find("t");
    if (c == item.end() || !c->is_string() || c->get_ref<const std::string&>().empty()) return;
    if (t == item.end() || !t->is_number_integer()) return;
    int64_t now = UnixMillis(ServerNow());
    if (now - t->get<int64_t>() > kMaxAgeMs) return;
    {
      std::lock_guard lock(seen_mu_);
      // Duplicates are dropped by item key; each new key also prunes keys older than kSeenKeepMs.
      if (seen_.count(key)) return;
      seen_[key] = now;
      std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > kSeenKeepMs; });
    }
    auto env = invite::Open(keys_.Envelope, me_, c->get_ref<const std::string&>());
    // Envelopes that fail to open are dropped without a log.
    if (!env) return;
    incoming_.Push(std::move(*env), tok);
  }

  void CleanUp(const CancelToken& tok) {
    // Only keys matching this pattern are placed into a DELETE URL.
    static const std::regex kKey("^[A-Za-z0-9_-]{1,40}$");
    int64_t cutoff = UnixMillis(ServerNow()) - kCleanupAgeMs;
    // Asks for at most 50 items ordered by "t" with "t" at or before the cutoff; the loop rechecks
    // the cutoff itself.
    std::string url = base_ + "/m.json?endAt=" + std::to_string(cutoff) + "&limitToFirst=50&orderBy=" +
                      http::QueryEscape("\"t\"");
    auto res = push_client_.Do(tok, http::Request{"GET", url, {}, ""});
    if (!res || res->status != 200) return;
    json items = json::parse(res->body, nullptr, false);
    if (!items.is_object()) return;
    int deleted = 0;
    for (auto it = items.begin(); it != items.end(); ++it) {
      const json& v = it.value();
      if (!std::regex_match(it.key(), kKey) || !v.is_object() || !v.contains("t") || !v["t"].is_number_integer() ||
          v["t"].get<int64_t>() > cutoff) {
        continue;
      }
      auto del = push_client_.Do(tok, http::Request{"DELETE", base_ + "/m/" + it.key() + ".json", {}, ""}, 4096, true);
      if (del && del->status == 200) ++deleted;
    }
    if (deleted > 0) log_.Debug("firebase: eski kayıtlar silindi", {{"adet", deleted}});
  }

  const std::string base_;
  const identity::Person me_;
  const invite::RoomKeys keys_;
  const std::string room_;
  Logger log_;
  http::Client push_client_;
  http::Client stream_client_;
  Incoming incoming_{16};
  std::atomic<int64_t> offset_ms_{0};
  std::atomic<int64_t> last_cleanup_{0};
  std::mutex seen_mu_;
  std::map<std::string, int64_t> seen_;
  std::once_flag close_once_;
  CancelSource ctx_;
  TaskGroup tasks_;  // last: its destructor waits while the rest still exists
};

}  // namespace

// Example: 30 s into a 600 s slot yields the current and previous slot tags; 550 s in yields
// current and next. The double modulo keeps "into" in 0..599 for times before the epoch: -30 s
// gives 570.
std::vector<std::string> WantedTags(const invite::RoomKey& tagKey, TimePoint t) {
  std::vector<std::string> out = {invite::RoomTag(tagKey, t)};
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t into = ((secs % 600) + 600) % 600;
  if (into < 120) out.push_back(invite::RoomTag(tagKey, t - 600s));
  if (into > 540) out.push_back(invite::RoomTag(tagKey, t + 600s));
  return out;
}

Result<std::unique_ptr<Transport>> NewFirebaseTransport(const std::string& base, const identity::Person& me,
                                                const std::string& room, const Logger& log) {
  auto keys = invite::DeriveRoomKeys(room);
  if (!keys) return keys.error();
  return std::unique_ptr<Transport>(std::make_unique<FirebaseTransport>(base, me, *keys, room, log));
}

}  // namespace kivora::signal
