// The relay server that `kivora --relay` runs: a WebSocket rendezvous at "/ws"
// that forwards signed envelopes between logged-in people, a store-and-forward
// mailbox at "/mb/", TURN credentials at "/turn-cred" for our TURN server,
// counters at "/status"; TLS from files or from an ACME authority.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/task.h"

namespace kivora::relay {

struct TLSConfig {
  std::vector<std::string> Domains;  // TLS by ACME for exactly these names
  std::string Email;                 // ACME account contact, optional
  std::string HTTPAddr;              // challenge and redirect listener; "" means ":80", "-" none
  std::string CertFile, KeyFile;     // TLS from these PEM files
  // The authority's directory URL (Let's Encrypt when empty) and a PEM file of
  // extra roots to trust when talking to it (a test authority's).
  std::string ACMEDirectory, ACMERoots;
};

struct Config {
  std::string Listen = ":8443";
  std::string TURNAddr = ":3478";
  std::string PublicIP;
  std::string Realm = "kivora";
  std::filesystem::path DataDir;
  TLSConfig TLS;
  Logger Log;
};

inline const Error kErrDomainAndCert = Error::New("relay: alan adı (ACME) ve sertifika dosyası birlikte verilemez");

// A listening TCP socket for `addr` (":8443", "127.0.0.1:0", "[::1]:443").
Result<int> ListenTCP(const std::string& addr);
uint16_t LocalPort(int fd);

class Server {
 public:
  // Creates the data directory, opens "relay.db" and starts the TURN server.
  static Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Config.Listen and serves until `ctx` ends.
  Error Run(const CancelToken& ctx);
  // Serves on an already listening socket (taken over) until `ctx` ends; a
  // normal shutdown returns no error. Every exit closes the server.
  Error Serve(const CancelToken& ctx, int listen_fd);
  // Closes the TURN server and the store; later calls do nothing.
  Error Close();

  // The "/status" document.
  std::string StatusJson() const;
  uint16_t TURNPort() const;

  struct Impl;

 private:
  Server() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivora::relay
