/*
 * Opens the signalling channels a Config names and joins them into one transport. OpenTransport
 * builds the Nostr, Firebase and relay-server channels in that order and returns the first error
 * from the first two. It tolerates a relay-server failure when another channel exists. WsURL turns
 * the relay server's HTTP base address into its WebSocket endpoint, and the shared error values
 * used by every transport live here.
 */
#include "net/signal/transport.h"

namespace kivora::signal {

const Error kErrClosed = Error::New("netsync: taşıyıcı kapandı");
const Error kErrNotConfigured = Error::New("netsync: relay adresi ayarlı değil");
const Error kErrContext = Error::New("context canceled");

std::string WsURL(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.rfind("https://", 0) == 0) {
    b = "wss://" + b.substr(8);
  } else if (b.rfind("http://", 0) == 0) {
    b = "ws://" + b.substr(7);
  }
  return b + "/ws";
}

Result<std::unique_ptr<Transport>> OpenTransport(const CancelToken& ctx, const std::string& room, const Config& cfg) {
  // At least one of the three channels must be set, otherwise nothing is opened.
  if (cfg.Relay.empty() && cfg.Nostr.empty() && cfg.Firebase.empty()) return kErrNotConfigured;
  std::vector<std::unique_ptr<Transport>> parts;
  if (!cfg.Nostr.empty()) {
    auto n = NewNostrTransport(cfg.Nostr, cfg.Me, room, cfg.Log, cfg.NostrOptions);
    // A Nostr or Firebase construction error aborts the whole open and drops any channel already
    // built.
    if (!n) return n.error();
    parts.push_back(std::move(*n));
  }
  if (!cfg.Firebase.empty()) {
    auto fb = NewFirebaseTransport(cfg.Firebase, cfg.Me, room, cfg.Log);
    if (!fb) return fb.error();
    parts.push_back(std::move(*fb));
  }
  if (!cfg.Relay.empty()) {
    auto r = NewWSTransport(ctx, cfg.Relay, cfg.Me, room, cfg.Log);
    if (r) {
      parts.push_back(std::move(*r));
    } else if (parts.empty()) {
      return r.error();
    } else {
      // Not retried for this room: the other channels carry it.
      cfg.Log.Warn("kendi aktarıcımıza bağlanılamadı; diğer yollarla sürüyor", {{"err", r.error()}});
    }
  }
  if (parts.empty()) return kErrNotConfigured;
  // A single channel is returned as it is, without the fan-out wrapper.
  if (parts.size() == 1) return std::move(parts.front());
  return NewMultiTransport(std::move(parts));
}

}  // namespace kivora::signal
