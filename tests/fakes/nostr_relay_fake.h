// A stand-in for a public Nostr relay on loopback (ws:// or wss:// with a
// self-signed certificate), speaking NIP-01 (EVENT, REQ, CLOSE, EOSE, OK,
// NOTICE) and NIP-42 (AUTH). Events are checked, stored unless ephemeral, and
// passed to matching subscriptions. Tests can refuse handshakes, drop every
// connection, override the answer to EVENT, inject raw messages, and observe
// what clients did.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kivora::fakes {

class NostrRelayFake {
 public:
  struct Options {
    bool require_auth = false;  // challenge on connect; REQ and EVENT need AUTH first
    bool tls = false;           // wss:// with a fresh self-signed certificate
  };
  explicit NostrRelayFake(Options opt);
  NostrRelayFake() : NostrRelayFake(Options{}) {}
  ~NostrRelayFake();
  NostrRelayFake(const NostrRelayFake&) = delete;
  NostrRelayFake& operator=(const NostrRelayFake&) = delete;

  // "ws://127.0.0.1:PORT" (or "wss://...").
  std::string Url() const;
  // PEM file of the certificate that wss:// clients must trust.
  std::string CaFile() const;

  // Answers WebSocket upgrades with 503 while set (attempts are still counted).
  void RefuseHandshakes(bool refuse);
  // Answers every EVENT with ["OK", id, accepted, text] instead of the normal
  // handling (a refused event is not stored or passed on). Cleared by ClearOkReply.
  void SetOkReply(bool accepted, const std::string& text);
  void ClearOkReply();
  // Closes every open connection.
  void DropAll();
  // Sends `raw` as one text message on every open connection.
  void SendToAll(const std::string& raw);

  int Connections() const;  // open WebSocket sessions
  int Accepted() const;     // WebSocket sessions accepted since start
  // The time of every upgrade attempt, refused ones included.
  std::vector<std::chrono::steady_clock::time_point> Attempts() const;
  // Every message received from clients, in order.
  std::vector<std::string> Received() const;
  int Count(const std::string& type) const;  // received messages of that type ("REQ", "EVENT", "AUTH")
  std::vector<std::string> AuthedPubkeys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::fakes
