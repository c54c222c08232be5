// The far side of the peer tests, in its own process. Reads commands from
// standard input, one per line, and writes events to standard output:
//   offer                -> "sdp <base64>"   (this side offers)
//   answer <base64>      -> "sdp <base64>"   (this side answers the offer)
//   accept <base64>      takes the answer to our offer
//   anything else        an Endpoint command
// End of input closes the connection and ends the process.

#include <iostream>

#include "agent_output.h"
#include "base/encoding.h"
#include "net/peer/endpoint.h"

using namespace kivora;

int main() {
  const auto& emit = testing::EmitLine;
  peertest::Endpoint ep(emit);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto t = peertest::Split(line);
    if (t.empty()) continue;
    if (t[0] == "offer" || (t[0] == "answer" && t.size() == 2)) {
      if (Error e = ep.Start(t[0] == "offer"); e) {
        emit("fatal " + e.Text());
        return 1;
      }
      Result<peer::SDP> sdp = Error::New("");
      if (t[0] == "offer") {
        sdp = ep.P().Offer();
      } else {
        auto raw = Base64Decode(t[1]);
        if (!raw) return 1;
        sdp = ep.P().Answer({"offer", std::string(AsChars(*raw))});
      }
      if (!sdp) {
        emit("fatal " + sdp.error().Text());
        return 1;
      }
      emit("sdp " + Base64Encode(AsBytes(sdp->sdp)));
    } else if (t[0] == "accept" && t.size() == 2) {
      auto raw = Base64Decode(t[1]);
      Error e = raw ? ep.P().Accept({"answer", std::string(AsChars(*raw))}) : raw.error();
      emit(std::string("accepted ") + (e ? "err" : "ok"));
    } else {
      ep.Command(line);
    }
  }
  ep.Shutdown();
  return 0;
}
