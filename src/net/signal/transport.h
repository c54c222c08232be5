// Signalling transports: how two instances that know only an invite exchange
// their first envelopes (offer, answer, refusal). Nostr relays and a Firebase
// database carry sealed envelopes under rotating room tags; our own relay
// server forwards signed envelopes by recipient. A room uses every configured
// channel at once through the fan-out transport, which drops duplicates.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "net/invite/seal.h"
#include "net/nostr/pool.h"

namespace kivora::signal {

extern const Error kErrClosed;        // "netsync: taşıyıcı kapandı"
extern const Error kErrNotConfigured;  // "netsync: relay adresi ayarlı değil"
extern const Error kErrContext;       // the caller's context ended

class Transport {
 public:
  virtual ~Transport() = default;
  // Signs (and where the medium is shared, seals) an envelope and sends it.
  virtual Error Send(const CancelToken& ctx, std::string_view type, const std::string& to, const std::string& room,
                     std::string_view body) = 0;
  // The next accepted envelope addressed to the own person.
  virtual Result<identity::Envelope> Read(const CancelToken& ctx) = 0;
  virtual void Close() = 0;
};

struct Config {
  std::string Relay;               // relay server base URL; may be empty
  std::vector<std::string> Nostr;  // relay WebSocket URLs; may be empty
  std::string Firebase;            // database base URL; may be empty
  identity::Person Me;
  Logger Log;
  nostr::PoolOptions NostrOptions;  // tests shorten the pool's timings
};

// Opens every configured channel for the room; with more than one, they are
// wrapped in the fan-out transport in the order Nostr, Firebase, relay.
Result<std::unique_ptr<Transport>> OpenTransport(const CancelToken& ctx, const std::string& room, const Config& cfg);

// Dials the relay server and logs in at once, within `ctx`.
Result<std::unique_ptr<Transport>> NewWSTransport(const CancelToken& ctx, const std::string& base,
                                                  const identity::Person& me, const std::string& room,
                                                  const Logger& log);
// `opt` shortens the relay pool's timings in tests.
Result<std::unique_ptr<Transport>> NewNostrTransport(const std::vector<std::string>& urls,
                                                     const identity::Person& me, const std::string& room,
                                                     const Logger& log, const nostr::PoolOptions& opt = {});
Result<std::unique_ptr<Transport>> NewFirebaseTransport(const std::string& base, const identity::Person& me,
                                                const std::string& room, const Logger& log);
std::unique_ptr<Transport> NewMultiTransport(std::vector<std::unique_ptr<Transport>> parts);

// The tags a Firebase transport listens to at server time `t`: the current one,
// plus the previous near the start of a bucket and the next near its end.
std::vector<std::string> WantedTags(const invite::RoomKey& tagKey, TimePoint t);

// The relay's WebSocket URL for a base URL: https -> wss, http -> ws, + "/ws".
std::string WsURL(std::string_view base);

}  // namespace kivora::signal
