// WebSocket client connections (ws:// and wss://) behind one interface, driven
// by C++20 coroutines on the owner's io_context. Every member is called on
// that io_context's thread only.
#pragma once

#include <utility>  // before asio: its awaitable header misses it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kivora::ws {

struct WsUrl {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::string port;    // always set
  std::string target;  // path and query, at least "/"
  std::string hostHeader;
};
Result<WsUrl> ParseWsUrl(std::string_view url);

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next text or binary message.
  virtual boost::asio::awaitable<Error> Read(std::string& out) = 0;
  // One text message, waiting for earlier writes; when `limit` passes the
  // connection is closed.
  virtual boost::asio::awaitable<Error> Write(std::string msg, std::chrono::steady_clock::duration limit) = 0;
  // Closes the socket at once; pending reads and writes fail.
  virtual void Close() = 0;
};

struct DialResult {
  Error err;
  std::shared_ptr<WsConn> conn;
};

// Resolves, connects, runs TLS (wss) and the WebSocket handshake within `limit`.
// Incoming messages over `maxMessage` bytes end the connection.
boost::asio::awaitable<DialResult> Dial(const WsUrl& url, std::chrono::steady_clock::duration limit,
                                        size_t maxMessage, boost::asio::ssl::context& tls);

}  // namespace kivora::ws
