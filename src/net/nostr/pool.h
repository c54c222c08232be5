// A pool of Nostr relay connections: one WebSocket per relay URL kept alive with
// back-off, the current subscription re-sent after every reconnect, NIP-42
// challenges answered, refusing relays paused or dropped, and every verified
// event delivered once. The pool knows nothing of rooms or envelopes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "net/nostr/nostr.h"

namespace kivora::nostr {

inline const Error kErrUnavailable = Error::New("nostr: röle kullanılamıyor");

inline constexpr size_t kQueueSize = 64;
inline constexpr size_t kMaxMessage = 131073;

// The protocol's timings; tests shorten them.
struct PoolOptions {
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds backoff_min{2000};  // doubled after each failed dial
  std::chrono::milliseconds backoff_max{60000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds rate_limit_pause{30000};
  // A connection that ends sooner than this counts as a failure for the
  // back-off, so a relay that accepts and hangs up at once is not hammered.
  std::chrono::milliseconds stable_after{10000};
  // Extra certificate authorities (PEM file) for wss:// relays, beside the system's.
  std::string ca_file;
};

class Pool {
 public:
  // Starts one connection task per URL at once.
  Pool(std::vector<std::string> urls, Key key, Logger log, PoolOptions opt = {});
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Replaces the filter and sends it to every ready relay; relays that connect
  // later send it themselves.
  void Subscribe(std::vector<int64_t> kinds, std::string tag, std::vector<std::string> vals, int64_t since);
  // The number of relays that took the write.
  int Publish(const Event& ev);
  // Relays with a connection, not dropped and not paused.
  int Connected() const;
  // True as soon as one relay is ready; false when `ctx` ends, `limit` passes
  // or the pool closes first.
  bool WaitConnected(const CancelToken& ctx, std::chrono::nanoseconds limit = std::chrono::nanoseconds::max());
  // Verified, first-seen events. Closed with the pool.
  BoundedQueue<Event>& Events();
  // Ends every task and connection; the pool is not used again.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivora::nostr
