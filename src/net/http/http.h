// A small HTTP/1.1 client over plain TCP or TLS, with a whole-call time limit,
// cancellation through a CancelToken, capped bodies and line-by-line streaming
// (server-sent events). Used for the signalling database and the relay server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/timefmt.h"

namespace kivora::http {

struct Url {
  bool tls = false;
  std::string host;
  std::string port;    // always set: the scheme's default when the URL names none
  std::string target;  // path and query, at least "/"
};
// Accepts http:// and https:// URLs.
Result<Url> ParseUrl(std::string_view url);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  // "200 OK"
  std::string StatusText() const;
};

extern const Error kErrCancelled;  // the caller's token was cancelled
extern const Error kErrTimeout;    // the call's time limit passed
extern const Error kErrTooLarge;   // a body or line over its cap

class Client {
 public:
  // `limit` bounds a whole call, connection included; zero means no limit.
  explicit Client(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) : limit_(limit) {}

  // Sends the request and reads the whole answer; a body over `max_body` bytes
  // is kErrTooLarge, unless `truncate` asks to keep its first `max_body` bytes
  // and drop the rest.
  Result<Response> Do(const CancelToken& ctx, const Request& req, size_t max_body = 1 << 20,
                      bool truncate = false) const;

  // Sends the request and hands the answer's head to `on_head`; when it returns
  // true, hands every line of the body (without the line end) to `on_line`
  // until the body ends (an end-of-file error), `on_line` returns an error, or
  // the call is cancelled. Lines over `max_line` bytes are kErrTooLarge.
  Error Stream(const CancelToken& ctx, const Request& req, const std::function<bool(const Response&)>& on_head,
               const std::function<Error(std::string_view)>& on_line, size_t max_line = 1 << 20) const;

 private:
  std::chrono::milliseconds limit_;
};

extern const Error kErrEndOfStream;

// Percent-encoding for query values (unreserved characters stay).
std::string QueryEscape(std::string_view s);

// HTTP dates: IMF-fixdate first, then the RFC 850 and asctime forms.
Result<TimePoint> ParseHttpDate(std::string_view s);
std::string FormatHttpDate(TimePoint t);

}  // namespace kivora::http
