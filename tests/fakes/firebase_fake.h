// A stand-in for a Firebase Realtime Database on loopback, speaking the parts of
// its REST interface the signalling transport uses: pushes with server
// timestamps and push keys, orderBy/equalTo/endAt/limitToFirst queries,
// server-sent event streams with put events, deletes, and a way to cancel
// every open stream as the real service does when rules change.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kivora::fakes {

class FirebaseFake {
 public:
  FirebaseFake();
  ~FirebaseFake();

  // "http://127.0.0.1:PORT"
  std::string BaseUrl() const;

  // Shifts the server clock (for the clock-offset logic of clients).
  void SetClockOffset(std::chrono::milliseconds offset);
  // Answers pushes with this status until cleared (0 clears).
  void FailPushesWith(int status);
  // Sends "cancel" on every open stream and closes it.
  void CancelStreams();
  // Stores an item directly, as another client would (bypassing the clock).
  void Put(const std::string& key, const nlohmann::json& item);
  // All items ("/m").
  nlohmann::json Items() const;
  int OpenStreams() const;
  int Requests(const std::string& method) const;
  // Server time in Unix milliseconds.
  int64_t Now() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::fakes
