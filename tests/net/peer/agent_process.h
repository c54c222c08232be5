// The far-side process of the peer tests (peer_agent), with its events.
#pragma once

#include <chrono>
#include <string>

#include "net/peer/endpoint.h"
#include "spawned.h"

namespace kivora::peertest {

class AgentProcess {
 public:
  AgentProcess()
      : proc_({PEER_AGENT}, [this](std::string line) { log.Add(std::move(line)); }, [this] { log.Add("exit"); }) {}

  // A healthy agent ends on its own once its input closes.
  ~AgentProcess() { proc_.Stop(std::chrono::seconds(10)); }

  bool ok() const { return proc_.ok(); }
  void Send(const std::string& line) { proc_.Send(line); }
  void EndInput() { proc_.EndInput(); }
  // True once the process has ended (with a zero exit status in `clean`).
  bool Exited(bool* clean = nullptr) { return proc_.Exited(clean); }

  EventLog log;

 private:
  testing::Spawned proc_;  // last: its reader thread writes the log
};

}  // namespace kivora::peertest
