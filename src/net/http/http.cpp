/*
 * Implements the HTTP client declared in http.h on Boost.Asio coroutines and Beast. Client::Do and
 * Client::Stream each fill a Sink describing how to consume the answer, then RunCall runs a
 * private io_context in the calling thread. On it, Exchange resolves, connects and for https
 * performs a verified TLS handshake, and Talk writes the request and reads the reply either whole
 * into a capped body or line by line into the caller's callbacks. Cancellation and the time limit
 * both work by stopping that io_context, and RunCall tells them apart afterwards.
 */
#include "net/http/http.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <ctime>
#include <exception>
#include <limits>

namespace kivora::http {

const Error kErrCancelled = Error::New("http: iptal edildi");
const Error kErrTimeout = Error::New("http: süre doldu");
const Error kErrTooLarge = Error::New("http: yanıt çok büyük");
const Error kErrEndOfStream = Error::New("http: akış bitti (EOF)");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Compares bytes ASCII-case-insensitively; the unsigned char casts keep std::tolower defined for
// bytes above 0x7F.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// What to do with the answer: read it whole, or stream its lines.
struct Sink {
  // Exactly one mode is used: on_line non-null means streaming, otherwise max_body, truncate and
  // out apply. The pointers refer to the caller's objects, which outlive the call because RunCall
  // does not return until the event loop stops.
  size_t max_body = 0;
  bool truncate = false;
  const std::function<bool(const Response&)>* on_head = nullptr;
  const std::function<Error(std::string_view)>* on_line = nullptr;
  size_t max_line = 0;
  Response* out = nullptr;
};

template <typename Stream>
awaitable<Error> Talk(Stream& s, const Url& u, const Request& req, const Sink& sink) {
  bhttp::request<bhttp::string_body> r;
  r.method_string(req.method);
  r.target(u.target);
  r.version(11);
  r.set(bhttp::field::host, u.host);
  r.set(bhttp::field::user_agent, "kivora/0.1.0");
  for (const auto& [k, v] : req.headers) r.set(k, v);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") r.body() = req.body;
  r.prepare_payload();
  co_await bhttp::async_write(s, r, use_awaitable);

  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> p;
  // Lifts Beast's default body limit, which would otherwise fail large answers before max_body or
  // max_line is consulted.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());  // our own caps apply below
  co_await bhttp::async_read_header(s, buf, p, use_awaitable);
  Response head;
  head.status = static_cast<int>(p.get().result_int());
  head.reason = std::string(p.get().reason());
  for (const auto& f : p.get()) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  bool streaming = sink.on_line != nullptr;
  // A head rejected by on_head ends the call with an empty Error, so Stream reports success
  // without reading the body.
  if (streaming && !(*sink.on_head)(head)) co_return Error();
  std::string body, line;
  char chunk[16384];
  while (!p.is_done()) {
    // buffer_body writes into the caller-supplied buffer and shrinks size by what it stored, so
    // data and size must be reset before every read.
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    boost::system::error_code ec;
    co_await bhttp::async_read_some(s, buf, p, asio::redirect_error(use_awaitable, ec));
    // need_buffer only means the 16 KiB chunk filled up, not a failure, so it is cleared and the
    // loop reads on.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return Error::New("http: " + ec.message());
    size_t n = sizeof chunk - p.get().body().size;
    if (!streaming) {
      // Example: max_body 10, 8 bytes held, a 5-byte read: without truncate the call fails with
      // kErrTooLarge; with it, 2 bytes are appended and reading stops, leaving the rest of the
      // body unread.
      if (body.size() + n > sink.max_body) {
        if (!sink.truncate) co_return kErrTooLarge;
        body.append(chunk, sink.max_body - body.size());
        break;
      }
      body.append(chunk, n);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\n') {
        // A CRLF line end loses its CR as well, so on_line sees the same text for "\n" and "\r\n"
        // endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (Error e = (*sink.on_line)(line)) co_return e;
        line.clear();
      } else {
        // The cap counts bytes held before the newline; a line of exactly max_line bytes passes,
        // one more fails.
        if (line.size() >= sink.max_line) co_return kErrTooLarge;
        line.push_back(c);
      }
    }
  }
  // A final line without a newline is still delivered; a streamed body that ends normally is
  // reported as kErrEndOfStream, never as success.
  if (streaming) {
    if (!line.empty()) {
      if (Error e = (*sink.on_line)(line)) co_return e;
    }
    co_return kErrEndOfStream;
  }
  head.body = std::move(body);
  *sink.out = std::move(head);
  co_return Error();
}

awaitable<Error> Exchange(asio::io_context& ioc, const Url& u, const Request& req, const Sink& sink) {
  tcp::resolver resolver(ioc);
  auto endpoints = co_await resolver.async_resolve(u.host, u.port, use_awaitable);
  if (!u.tls) {
    beast::tcp_stream s(ioc);
    co_await s.async_connect(endpoints, use_awaitable);
    co_return co_await Talk(s, u, req, sink);
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Certificates are checked against the system's default trust store, and the verify callback
  // also requires the certificate to match the requested host name.
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(ioc, tls);
  s.set_verify_callback(asio::ssl::rfc2818_verification(u.host));
  // SNI must be set on the OpenSSL handle before the handshake so servers hosting several names
  // present the right certificate.
  if (!SSL_set_tlsext_host_name(s.native_handle(), u.host.c_str())) co_return Error::New("http: SNI ayarlanamadı");
  co_await beast::get_lowest_layer(s).async_connect(endpoints, use_awaitable);
  co_await s.async_handshake(asio::ssl::stream_base::client, use_awaitable);
  co_return co_await Talk(s, u, req, sink);
}

// Runs one call on its own event loop in the calling thread, so cancellation
// and the time limit can stop it wherever it is.
Error RunCall(const CancelToken& ctx, std::chrono::milliseconds limit, const Request& req, const Sink& sink) {
  auto url = ParseUrl(req.url);
  if (!url) return url.error();
  Error result;
  bool finished = false;
  asio::io_context ioc;
  // The completion handler runs only if Exchange finishes; an exception from any awaited step
  // becomes an "http: " error carrying its message.
  asio::co_spawn(ioc, Exchange(ioc, *url, req, sink), [&](std::exception_ptr ep, Error e) {
    finished = true;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& ex) {
        result = Error::New(std::string("http: ") + ex.what());
      }
    } else {
      result = e;
    }
  });
  {
    // The registration lives only for this block, so a cancel arriving after the loop has stopped
    // no longer touches ioc.
    auto reg = ctx.OnCancel([&ioc] { ioc.stop(); });
    if (limit.count() > 0) {
      ioc.run_for(limit);
    } else {
      ioc.run();
    }
  }
  // An unfinished coroutine means the loop was stopped early: by the token if it reports
  // cancellation, otherwise by run_for reaching the limit.
  if (!finished) return ctx.Cancelled() ? kErrCancelled : kErrTimeout;
  return result;
}

}  // namespace

Result<Url> ParseUrl(std::string_view url) {
  static const Error kBad = Error::New("http: geçersiz adres");
  Url u;
  std::string_view rest;
  if (url.substr(0, 7) == "http://") {
    rest = url.substr(7);
    u.port = "80";
  } else if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
    u.tls = true;
    u.port = "443";
  } else {
    return kBad;
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  // A '@' would mean user information, which is refused outright.
  if (hostport.empty() || hostport.find('@') != std::string_view::npos) return kBad;
  if (hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return kBad;
    u.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return kBad;
      u.port = std::string(hostport.substr(close + 2));
    }
  } else {
    // The last colon splits host from port; "h:" leaves an empty port, which fails the check
    // below.
    size_t colon = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(hostport.substr(colon + 1));
  }
  if (u.host.empty() || u.port.empty()) return kBad;
  // Ports must be decimal digits only; their numeric range is not checked here.
  for (char c : u.port) {
    if (c < '0' || c > '9') return kBad;
  }
  return u;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Linear scan in received order, so the first of repeated headers wins.
    if (IEquals(k, name)) return v;
  }
  return {};
}

std::string Response::StatusText() const { return std::to_string(status) + (reason.empty() ? "" : " " + reason); }

Result<Response> Client::Do(const CancelToken& ctx, const Request& req, size_t max_body, bool truncate) const {
  Response out;
  Sink sink;
  sink.max_body = max_body;
  sink.truncate = truncate;
  sink.out = &out;
  if (Error e = RunCall(ctx, limit_, req, sink)) return e;
  return out;
}

Error Client::Stream(const CancelToken& ctx, const Request& req, const std::function<bool(const Response&)>& on_head,
                     const std::function<Error(std::string_view)>& on_line, size_t max_line) const {
  Sink sink;
  sink.on_head = &on_head;
  sink.on_line = &on_line;
  sink.max_line = max_line;
  return RunCall(ctx, limit_, req, sink);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Everything outside the unreserved set is encoded byte by byte in upper-case hex: a space
    // gives "%20", a UTF-8 byte 0xC3 gives "%C3".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<TimePoint> ParseHttpDate(std::string_view s) {
  static const Error kBad = Error::New("http: geçersiz tarih");
  std::string text(s);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), fmt, &tm);
    // A format counts only when strptime consumes the whole text, so trailing characters reject
    // that format and the next is tried.
    if (end != nullptr && *end == '\0') {
      // timegm reads the broken-down time as UTC, matching the GMT in every accepted form.
      return TimePoint(std::chrono::seconds(::timegm(&tm)));
    }
  }
  return kBad;
}

std::string FormatHttpDate(TimePoint t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace kivora::http
