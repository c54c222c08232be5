// The relay server on loopback, driven by real WebSocket and HTTP clients with
// real identities, request signatures and the real store.
#include <utility>  // before asio: its awaitable needs std::exchange

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/id.h"
#include "base/task.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "net/mailbox/mailbox.h"
#include "net/reqauth/reqauth.h"
#include "relay/envcheck.h"
#include "relay/mailbox.h"
#include "relay/relay.h"
#include "relay/turn/turn.h"
#include "store/store.h"
#include "testutil.h"

namespace kivora::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

identity::Person NewPerson() {
  auto p = identity::NewPerson("test");
  EXPECT_TRUE(p.ok());
  return *p;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string EnvelopeJson(const identity::Person& from, std::string_view type, std::string_view to,
                         std::string_view body) {
  auto e = identity::NewEnvelope(from, type, to, "room1", body);
  EXPECT_TRUE(e.ok());
  return e->Json();
}

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string type;
  std::string hsts;
};

class RelayServer : public ::testing::Test {
 protected:
  void Start(Config cfg) {
    cfg.DataDir = dir_.path() / "data";
    cfg.TURNAddr = "127.0.0.1:0";
    cfg.Log = Logger(
        [this](std::string_view line) {
          std::lock_guard lk(log_mu_);
          log_ += line;
        },
        LogLevel::kInfo);
    auto s = Server::New(cfg);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    auto fd = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    port_ = LocalPort(*fd);
    tasks_.Go([this, fd = *fd] { serve_err_ = server_->Serve(stop_.Token(), fd); });
  }
  void SetUp() override { Start(Config{}); }
  void TearDown() override {
    stop_.Cancel();
    tasks_.Wait();
    EXPECT_FALSE(serve_err_) << serve_err_.Text();
  }
  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  HttpAnswer Do(http::verb method, const std::string& target, const std::string& body = "",
                const identity::Person* signer = nullptr, TimePoint when = TimePoint()) {
    net::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (signer != nullptr) {
      if (when == TimePoint()) when = std::chrono::system_clock::now();
      std::string path = target.substr(0, target.find('?'));
      EXPECT_FALSE(reqauth::Sign(req, signer->Device, std::string(http::to_string(method)), path, when));
    }
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    HttpAnswer a;
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    a.type = std::string(res[http::field::content_type]);
    return a;
  }

  nlohmann::json Status() { return nlohmann::json::parse(Do(http::verb::get, "/status").body); }

  kivora::testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  CancelSource stop_;
  TaskGroup tasks_;
  Error serve_err_;
  std::mutex log_mu_;
  std::string log_;
};

// A synchronous WebSocket client.
class WsClient {
 public:
  explicit WsClient(uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/ws");
  }
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer b;
    ws_.read(b, ec);
    return beast::buffers_to_string(b.data());
  }
  std::string Read() {
    beast::error_code ec;
    std::string s = Read(ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }
  void Write(const std::string& s) {
    ws_.text(true);
    ws_.write(net::buffer(s));
  }
  std::string Nonce() {
    auto c = identity::Challenge::Parse(Read());
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c->T, "challenge");
    EXPECT_EQ(c->Nonce.size(), 26u);
    return c->Nonce;
  }
  void Login(const identity::Person& p) {
    identity::Hello h;
    h.Nonce = Nonce();
    Write(EnvelopeJson(p, identity::kTypeJoin, "", h.Json()));
  }
  // The close the server sent, once the connection ends.
  websocket::close_reason Closed() {
    beast::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) Read(ec);
    EXPECT_EQ(ec, websocket::error::closed);
    return ws_.reason();
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// Waits until `pred` holds, for at most five seconds.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(RelayServer, LoggedInPeopleForwardEnvelopesToEachOther) {
  auto alice = NewPerson(), bob = NewPerson(), carol = NewPerson();
  WsClient a(port_), b(port_);
  a.Login(alice);
  b.Login(bob);
  ASSERT_TRUE(Eventually([&] { return Status()["ws_connections"] == 2; }));

  std::string env = EnvelopeJson(alice, identity::kTypeOffer, bob.ID(), R"({"sdp":{"type":"offer","sdp":"v=0"}})");
  a.Write(env);
  EXPECT_EQ(b.Read(), env);  // unchanged
  std::string back = EnvelopeJson(bob, identity::kTypeAnswer, alice.ID(), R"({"type":"answer","sdp":"v=0"})");
  b.Write(back);
  EXPECT_EQ(a.Read(), back);

  // Not forwarded: another person's valid envelope, a forged one, garbage.
  a.Write(EnvelopeJson(carol, identity::kTypeOffer, bob.ID(), "{}"));
  std::string forged = EnvelopeJson(alice, identity::kTypeOffer, bob.ID(), R"({"x":1})");
  forged.replace(forged.find(R"({"x":1})"), 7, R"({"x":2})");
  a.Write(forged);
  a.Write("not json at all");
  // For someone not connected: discarded without a count.
  a.Write(EnvelopeJson(alice, identity::kTypeOffer, carol.ID(), "{}"));
  std::string last = EnvelopeJson(alice, identity::kTypeOffer, bob.ID(), R"({"n":3})");
  a.Write(last);
  EXPECT_EQ(b.Read(), last);  // nothing else came before it

  ASSERT_TRUE(Eventually([&] { return Status()["forwarded"] == 3; }));
  auto st = Status();
  EXPECT_EQ(st["dropped"], 3);
  EXPECT_EQ(st["ws_total"], 2);
}

// A recipient that stops reading is cut off once a write to it has waited
// five seconds; the sender and everyone else carry on.
TEST_F(RelayServer, RecipientThatStopsReadingIsCutOff) {
  auto alice = NewPerson(), bob = NewPerson(), carol = NewPerson();
  WsClient a(port_), b(port_), c(port_);
  a.Login(alice);
  b.Login(bob);
  c.Login(carol);
  ASSERT_TRUE(Eventually([&] { return Status()["ws_connections"] == 3; }));
  // More than the socket buffers and the relay's queue for Bob can hold.
  std::string body = R"({"pad":")" + std::string(60000, 'x') + R"("})";
  std::string big = EnvelopeJson(alice, identity::kTypeOffer, bob.ID(), body);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) a.Write(big);
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - t0 < 30s) {
    cut = Status()["ws_connections"] == 2;
    if (!cut) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut);
  // Not before a write has waited its limit, which starts after the first envelope.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  std::string env = EnvelopeJson(alice, identity::kTypeOffer, carol.ID(), "{}");
  a.Write(env);
  EXPECT_EQ(c.Read(), env);
}

TEST_F(RelayServer, SecondLoginTakesOverAndTheFirstLeavesItAlone) {
  auto alice = NewPerson(), bob = NewPerson();
  auto first = std::make_unique<WsClient>(port_);
  first->Login(alice);
  WsClient b(port_);
  b.Login(bob);
  ASSERT_TRUE(Eventually([&] { return Status()["ws_connections"] == 2; }));
  WsClient second(port_);
  second.Login(alice);
  auto reason = first->Closed();
  EXPECT_EQ(reason.code, 1001);
  EXPECT_EQ(reason.reason, "yeni bağlantı");
  first.reset();  // the old connection ends; the new entry must stay
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Status()["ws_connections"], 2);
  std::string env = EnvelopeJson(bob, identity::kTypeOffer, alice.ID(), "{}");
  b.Write(env);
  EXPECT_EQ(second.Read(), env);
}

TEST_F(RelayServer, FailedLoginsAreClosedWithHello) {
  auto alice = NewPerson();
  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> message;
  };
  std::vector<Case> cases = {
      {"wrong nonce",
       [&](const std::string&) {
         identity::Hello h;
         h.Nonce = id::New();
         return EnvelopeJson(alice, identity::kTypeJoin, "", h.Json());
       }},
      {"not a join",
       [&](const std::string& n) {
         identity::Hello h;
         h.Nonce = n;
         return EnvelopeJson(alice, identity::kTypeOffer, "", h.Json());
       }},
      {"altered after signing",
       [&](const std::string& n) {
         identity::Hello h;
         h.Nonce = n;
         std::string s = EnvelopeJson(alice, identity::kTypeJoin, "", h.Json());
         s.replace(s.find("\"room1\""), 7, "\"room2\"");
         return s;
       }},
      {"garbage", [](const std::string&) { return std::string("{\"t\":"); }},
  };
  for (const auto& c : cases) {
    WsClient w(port_);
    w.Write(c.message(w.Nonce()));
    auto reason = w.Closed();
    EXPECT_EQ(reason.code, 1008) << c.name;
    EXPECT_EQ(reason.reason, "hello") << c.name;
  }
  EXPECT_EQ(Status()["ws_connections"], 0);
}

TEST_F(RelayServer, KeepsServingThroughHostileClients) {
  auto alice = NewPerson(), bob = NewPerson();
  {
    // An oversized message ends that connection only.
    WsClient big(port_);
    big.Login(alice);
    big.Write(std::string(70000, 'x'));
    beast::error_code ec;
    big.Read(ec);
    EXPECT_TRUE(ec);
  }
  {
    // Garbage instead of HTTP, and a client that vanishes mid-request.
    net::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    net::write(s, net::buffer(std::string("\x16\x03\x01 garbage\r\n\r\n")));
    tcp::socket t(io);
    t.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    net::write(t, net::buffer(std::string("PUT /mb/x HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc")));
  }
  // A header block over 16 KiB.
  {
    net::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{http::verb::get, "/status", 11};
    req.set("X-Big", std::string(17000, 'a'));
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 431u);
  }
  WsClient a(port_), b(port_);
  a.Login(alice);
  b.Login(bob);
  ASSERT_TRUE(Eventually([&] { return Status()["ws_connections"] == 2; }));
  std::string env = EnvelopeJson(alice, identity::kTypeOffer, bob.ID(), "{}");
  a.Write(env);
  EXPECT_EQ(b.Read(), env);
}

TEST_F(RelayServer, UnfinishedLoginIsCutAfterTenSeconds) {
  WsClient idle(port_);
  idle.Nonce();
  auto t0 = std::chrono::steady_clock::now();
  beast::error_code ec;
  idle.Read(ec);
  EXPECT_TRUE(ec);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 15s);
}

std::string MailEnvelope(const std::string& to, int64_t exp, std::string id = id::New()) {
  mailbox::Envelope e;
  e.ID = std::move(id);
  e.To = to;
  e.Sealed = ToBytes("sealed bytes");
  e.ExpiresAt = exp;
  return e.Json();
}

TEST_F(RelayServer, MailboxDepositCollectDelete) {
  auto alice = NewPerson(), bob = NewPerson();
  std::string box = "/mb/" + alice.ID();
  int64_t now = UnixNow();
  std::string first_id = id::New();
  EXPECT_EQ(Do(http::verb::put, box, MailEnvelope(alice.ID(), now + 3600, first_id)).status, 204);

  auto got = Do(http::verb::get, box, "", &alice);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.type, "application/json");
  auto list = nlohmann::json::parse(got.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], first_id);
  EXPECT_EQ(list[0]["sealed"], Base64Encode(ToBytes("sealed bytes")));
  EXPECT_EQ(nlohmann::json::parse(Do(http::verb::get, box + "?since=" + std::to_string(now + 5), "", &alice).body).size(),
            0u);
  EXPECT_EQ(nlohmann::json::parse(Do(http::verb::get, box + "?since=" + std::to_string(now - 5), "", &alice).body).size(),
            1u);

  struct Case {
    const char* name;
    HttpAnswer answer;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"unsigned read", Do(http::verb::get, box), 401, "imza"},
      {"someone else's read", Do(http::verb::get, box, "", &bob), 403, "yalnızca kendi kutunuz"},
      {"signature 301 s old", Do(http::verb::get, box, "", &alice, std::chrono::system_clock::now() - 301s), 401,
       "imza"},
      {"lower-case recipient", Do(http::verb::get, "/mb/" + std::string(39, 'a'), "", &alice), 400, "alıcı"},
      {"three parts", Do(http::verb::delete_, box + "/" + first_id + "/x", "", &alice), 400, "alıcı"},
      {"post", Do(http::verb::post, box, MailEnvelope(alice.ID(), now + 60)), 405, "yöntem"},
      {"delete without id", Do(http::verb::delete_, box, "", &alice), 400, "kimlik"},
      {"delete with a bad id", Do(http::verb::delete_, box + "/ABC", "", &alice), 400, "kimlik"},
      {"delete by someone else", Do(http::verb::delete_, box + "/" + first_id, "", &bob), 403,
       "yalnızca kendi kutunuz"},
      {"turn-cred post", Do(http::verb::post, "/turn-cred", "", &alice), 405, "yöntem"},
      {"turn-cred unsigned", Do(http::verb::get, "/turn-cred"), 401, "imza"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name;
    EXPECT_EQ(c.answer.body, c.text + "\n") << c.name;
    EXPECT_EQ(c.answer.type, "text/plain; charset=utf-8") << c.name;
  }

  EXPECT_EQ(Do(http::verb::delete_, box + "/" + first_id, "", &alice).status, 204);
  EXPECT_EQ(Do(http::verb::delete_, box + "/" + first_id, "", &alice).status, 204);  // already gone
  EXPECT_EQ(Do(http::verb::get, box, "", &alice).body, "[]\n");
  auto st = Status();
  EXPECT_EQ(st["mailbox_put"], 1);
  EXPECT_EQ(st["mailbox_get"], 4);
}

TEST_F(RelayServer, MailboxDepositsAreChecked) {
  auto alice = NewPerson(), bob = NewPerson();
  std::string box = "/mb/" + alice.ID();
  int64_t now = UnixNow();
  std::string dup = id::New();
  ASSERT_EQ(Do(http::verb::put, box, MailEnvelope(alice.ID(), now + 60, dup)).status, 204);
  mailbox::Envelope empty;
  empty.ID = id::New();
  empty.To = alice.ID();
  empty.ExpiresAt = now + 60;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"not json", "{", 400, "zarf"},
      {"for someone else", MailEnvelope(bob.ID(), now + 60), 400, "zarf"},
      {"upper-case id", MailEnvelope(alice.ID(), now + 60, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 400, "zarf"},
      {"short id", MailEnvelope(alice.ID(), now + 60, "abc"), 400, "zarf"},
      {"nothing sealed", empty.Json(), 400, "zarf"},
      {"expires now", MailEnvelope(alice.ID(), now), 400, "geçerlilik süresi"},
      {"721 hours and a second", MailEnvelope(alice.ID(), now + 721 * 3600 + 2), 400, "geçerlilik süresi"},
      {"existing id", MailEnvelope(alice.ID(), now + 60, dup), 409, "zarf zaten var"},
  };
  for (const auto& c : cases) {
    auto a = Do(http::verb::put, box, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.text + "\n") << c.name;
  }
  EXPECT_EQ(Do(http::verb::put, box, MailEnvelope(alice.ID(), UnixNow() + 721 * 3600)).status, 204);

  // A body over 4 MiB is refused as soon as its length is known.
  net::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  net::write(sock, net::buffer("PUT " + box + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(kMaxPutBody + 1) + "\r\n\r\n{"));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "zarf\n");
}

TEST_F(RelayServer, MailboxHoldsAThousandPerRecipient) {
  auto alice = NewPerson(), bob = NewPerson();
  int64_t exp = UnixNow() + 3600;
  std::string last_id;
  for (int i = 0; i < 1000; ++i) {
    last_id = id::New();
    ASSERT_EQ(Do(http::verb::put, "/mb/" + alice.ID(), MailEnvelope(alice.ID(), exp, last_id)).status, 204) << i;
  }
  auto full = Do(http::verb::put, "/mb/" + alice.ID(), MailEnvelope(alice.ID(), exp));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "alıcının kutusu dolu\n");
  EXPECT_EQ(Do(http::verb::put, "/mb/" + bob.ID(), MailEnvelope(bob.ID(), exp)).status, 204);  // per recipient
  ASSERT_EQ(Do(http::verb::delete_, "/mb/" + alice.ID() + "/" + last_id, "", &alice).status, 204);
  EXPECT_EQ(Do(http::verb::put, "/mb/" + alice.ID(), MailEnvelope(alice.ID(), exp)).status, 204);
}

TEST_F(RelayServer, TurnCredentialsWorkWithCoturnsClient) {
  auto alice = NewPerson();
  auto a = Do(http::verb::get, "/turn-cred", "", &alice);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "application/json");
  auto j = nlohmann::json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("password", "realm", "ttl", "urls", "username"));
  EXPECT_EQ(a.body.find("\"password\""), 1u);  // written in that order, not re-sorted here
  EXPECT_EQ(j["ttl"], 43200);
  EXPECT_EQ(j["realm"], "kivora");
  std::string port = std::to_string(server_->TURNPort());
  EXPECT_THAT(j["urls"], ::testing::ElementsAre("stun:127.0.0.1:" + port, "turn:127.0.0.1:" + port + "?transport=udp"));
  std::string user = j["username"];
  EXPECT_EQ(user.substr(user.find(':') + 1), alice.ID());
  int64_t exp = std::stoll(user.substr(0, user.find(':')));
  EXPECT_NEAR(static_cast<double>(exp - UnixNow()), 43200.0, 5.0);

  std::string cmd = "timeout 60 turnutils_uclient -y -c -n 10 -m 2 -p " + port + " -u '" + user + "' -w '" +
                    std::string(j["password"]) + "' 127.0.0.1 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_THAT(out, HasSubstr("tot_send_msgs=20, tot_recv_msgs=20")) << out;
  auto st = Status();
  EXPECT_GE(st["turn"]["allocations"], 1);
  EXPECT_EQ(st["turn"]["realm"], "kivora");
}

TEST_F(RelayServer, StatusKeysAreSortedAndLoggedStart) {
  auto a = Do(http::verb::get, "/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "application/json");
  EXPECT_EQ(a.body,
            R"({"dropped":0,"forwarded":0,"mailbox_get":0,"mailbox_put":0,"turn":{"allocations":0,"realm":"kivora"},)"
            R"("ws_connections":0,"ws_total":0})"
            "\n");
  // Started on port 0: the log names the ports actually bound.
  ASSERT_NE(server_->TURNPort(), 0);
  EXPECT_THAT(Log(), HasSubstr("msg=\"relay dinliyor\" addr=127.0.0.1:" + std::to_string(port_) +
                               " tls=false turn=127.0.0.1:" + std::to_string(server_->TURNPort())));
  EXPECT_THAT(Log(), HasSubstr("TLS kapalı: relay düz HTTP"));
  EXPECT_EQ(Do(http::verb::get, "/nothing").status, 404);
}

TEST(RelayStart, DomainWithCertificateFileIsRefused) {
  kivora::testing::TempDir dir;
  Config cfg;
  cfg.DataDir = dir.path();
  cfg.TURNAddr = "127.0.0.1:0";
  cfg.Listen = "127.0.0.1:0";
  cfg.TLS.Domains = {"relay.example"};
  cfg.TLS.CertFile = "cert.pem";
  cfg.Log = Logger([](std::string_view) {}, LogLevel::kError);
  auto s = Server::New(cfg);
  ASSERT_TRUE(s.ok());
  CancelSource never;
  Error e = (*s)->Run(never.Token());
  EXPECT_TRUE(e.Is(kErrDomainAndCert));
  EXPECT_EQ(e.Text(), "relay: alan adı (ACME) ve sertifika dosyası birlikte verilemez");
}

// HTTPS from certificate files made by the openssl tool.
class RelayTLS : public RelayServer {
 protected:
  void SetUp() override {
    auto cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout " +
                      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Config cfg;
    cfg.TLS.CertFile = cert.string();
    cfg.TLS.KeyFile = key.string();
    Start(cfg);
  }

  struct TlsAnswer {
    bool ok = false;
    std::string alpn, hsts, body;
  };
  TlsAnswer Get(const std::string& alpn_list, int max_version) {
    namespace ssl = net::ssl;
    net::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file((dir_.path() / "cert.pem").string());
    SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
    beast::ssl_stream<beast::tcp_stream> s(io, ctx);
    SSL_set_tlsext_host_name(s.native_handle(), "localhost");
    if (!alpn_list.empty()) {
      SSL_set_alpn_protos(s.native_handle(), reinterpret_cast<const unsigned char*>(alpn_list.data()),
                          static_cast<unsigned>(alpn_list.size()));
    }
    s.set_verify_mode(ssl::verify_peer);
    beast::get_lowest_layer(s).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    TlsAnswer a;
    beast::error_code ec;
    s.handshake(ssl::stream_base::client, ec);
    if (ec) return a;
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s.native_handle(), &p, &len);
    a.alpn.assign(reinterpret_cast<const char*>(p), len);
    http::request<http::string_body> req{http::verb::get, "/status", 11};
    req.set(http::field::host, "localhost");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    a.ok = !ec && res.result_int() == 200;
    a.hsts = std::string(res[http::field::strict_transport_security]);
    a.body = res.body();
    return a;
  }
};

TEST_F(RelayTLS, ServesHttpsWithHSTS) {
  auto a = Get(std::string("\x02h2\x08http/1.1", 12), TLS1_3_VERSION);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.alpn, "http/1.1");  // we speak HTTP/1.1 only, so h2 is never chosen
  EXPECT_EQ(a.hsts, "max-age=63072000");
  EXPECT_TRUE(Get("", TLS1_2_VERSION).ok);
  EXPECT_FALSE(Get("", TLS1_1_VERSION).ok);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("TLS kapalı")));
}

TEST(EnvelopeChecker, AgreesWithVerify) {
  auto alice = NewPerson(), bob = NewPerson();
  auto base = identity::NewEnvelope(alice, "offer", bob.ID(), "room", R"({"a":1})");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* name;
    std::function<void(identity::Envelope&)> change;
  };
  std::vector<Case> cases = {
      {"unchanged", [](identity::Envelope&) {}},
      {"other sender", [&](identity::Envelope& e) { e.From = bob.ID(); }},
      {"other device key", [&](identity::Envelope& e) { e.Dev = bob.Device.Pub; }},
      {"certificate of another person", [&](identity::Envelope& e) { e.Cert = bob.Device.Cert; }},
      {"certificate name changed", [](identity::Envelope& e) { e.Cert.Name += "x"; }},
      {"body changed", [](identity::Envelope& e) { e.Body = R"({"a":2})"; }},
      {"short signature", [](identity::Envelope& e) { e.Sig.pop_back(); }},
  };
  EnvelopeChecker checker;  // one checker across cases: its cache must never change a verdict
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      identity::Envelope e = *base;
      c.change(e);
      EXPECT_EQ(checker.Verify(e), e.Verify()) << c.name;
    }
  }
  EXPECT_TRUE(checker.Verify(*base));
}

TEST(MailboxCleanup, RemovesExpiredAndOldDeposits) {
  kivora::testing::TempDir dir;
  auto st = store::Store::Open((dir.path() / "relay.db").string());
  ASSERT_TRUE(st.ok());
  auto alice = NewPerson();
  int64_t now = UnixNow();
  // Deposited long ago but still valid, expired, and fresh.
  ASSERT_EQ(MailboxPut(**st, alice.ID(), MailEnvelope(alice.ID(), now + 60), now - kMaxAge - 10).status, 204);
  ASSERT_EQ(MailboxPut(**st, alice.ID(), MailEnvelope(alice.ID(), now + 5), now).status, 204);
  std::string keep = id::New();
  ASSERT_EQ(MailboxPut(**st, alice.ID(), MailEnvelope(alice.ID(), now + 3600, keep), now).status, 204);
  auto removed = MailboxCleanup(**st, now + 10);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2);
  auto left = nlohmann::json::parse(MailboxGet(**st, alice.ID(), 0).body);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], keep);
  EXPECT_FALSE((*st)->Close());
}

}  // namespace
}  // namespace kivora::relay
