// Our ACME client against pebble, a real ACME test authority, on loopback:
// a certificate through HTTP-01 and through TLS-ALPN-01, then HTTPS with it.
#include <utility>  // before asio: its awaitable needs std::exchange

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <thread>

#include "base/task.h"
#include "relay/acme/acme.h"
#include "relay/relay.h"
#include "testutil.h"

namespace kivora::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A GET over TLS to 127.0.0.1:`port` with SNI `name`, trusting `roots` (PEM text).
struct TlsGet {
  bool verified = false;
  int status = 0;
  std::string body, hsts;
};
TlsGet Get(uint16_t port, const std::string& name, const std::string& roots, const std::string& target) {
  net::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(net::buffer(roots));
  beast::ssl_stream<beast::tcp_stream> s(io, ctx);
  SSL_set_tlsext_host_name(s.native_handle(), name.c_str());
  s.set_verify_mode(ssl::verify_peer);
  s.set_verify_callback(ssl::host_name_verification(name));
  TlsGet out;
  beast::error_code ec;
  beast::get_lowest_layer(s).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) s.handshake(ssl::stream_base::client, ec);
  if (ec) return out;
  out.verified = true;
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, name);
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(s, buf, res, ec);
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  out.hsts = std::string(res[http::field::strict_transport_security]);
  return out;
}

class Pebble : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v pebble >/dev/null && command -v pebble-challtestsrv >/dev/null"), 0)
        << "scripts/deps.sh installs pebble";
    // Pebble's own HTTPS certificate; our client trusts it as a root.
    cert_ = (dir_.path() / "pebble-cert.pem").string();
    std::string key = (dir_.path() / "pebble-key.pem").string();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pebble "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      key + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    acme_port_ = FreePort();
    mgmt_port_ = FreePort();
    dns_port_ = FreePort();
    http_port_ = FreePort();
    tls_port_ = FreePort();
    std::string config = (dir_.path() / "pebble.json").string();
    kivora::testing::WriteFile(
        config, R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(acme_port_) +
                    R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(mgmt_port_) +
                    R"(","certificate":")" + cert_ + R"(","privateKey":")" + key + R"(","httpPort":)" +
                    std::to_string(http_port_) + R"(,"tlsPort":)" + std::to_string(tls_port_) +
                    R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})");
    // Every name resolves to 127.0.0.1 through the test DNS server.
    dns_ = Spawn({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                  "127.0.0.1:" + std::to_string(dns_port_), "-http01", "", "-https01", "", "-tlsalpn01", "",
                  "-management", "127.0.0.1:" + std::to_string(FreePort())});
    pebble_ = Spawn({"pebble", "-config", config, "-dnsserver", "127.0.0.1:" + std::to_string(dns_port_)},
                    {"PEBBLE_VA_NOSLEEP=1"});
    for (int i = 0; i < 200 && !CanConnect(acme_port_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(CanConnect(acme_port_)) << "pebble did not start";
  }
  void TearDown() override {
    Stop(pebble_);
    Stop(dns_);
  }

  std::string Directory() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }

  // The authority's root, from its management interface.
  std::string Root() {
    std::string pem = kivora::testing::ReadFile(cert_);
    auto r = Get(mgmt_port_, "127.0.0.1", pem, "/roots/0");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  kivora::testing::TempDir dir_;
  std::string cert_;
  uint16_t acme_port_ = 0, mgmt_port_ = 0, dns_port_ = 0, http_port_ = 0, tls_port_ = 0;
  pid_t pebble_ = -1, dns_ = -1;
};

TEST_F(Pebble, RelayObtainsAndServesCertificates) {
  struct Case {
    const char* name;
    bool http_listener;  // HTTP-01 through it; without it TLS-ALPN-01
  };
  for (const auto& c : {Case{"http-01", true}, Case{"tls-alpn-01", false}}) {
    SCOPED_TRACE(c.name);
    std::string domain = std::string(c.http_listener ? "http" : "alpn") + ".relay.test";
    Config cfg;
    cfg.DataDir = dir_.path() / c.name;
    cfg.TURNAddr = "127.0.0.1:0";
    cfg.Listen = "127.0.0.1:" + std::to_string(tls_port_);
    cfg.TLS.Domains = {domain};
    cfg.TLS.Email = "ops@relay.test";
    cfg.TLS.HTTPAddr = c.http_listener ? "127.0.0.1:" + std::to_string(http_port_) : "-";
    cfg.TLS.ACMEDirectory = Directory();
    cfg.TLS.ACMERoots = cert_;
    std::string log;
    std::mutex mu;
    cfg.Log = Logger(
        [&](std::string_view l) {
          std::lock_guard lk(mu);
          log += l;
        },
        LogLevel::kInfo);
    auto srv = Server::New(cfg);
    ASSERT_TRUE(srv.ok()) << srv.error().Text();
    CancelSource stop;
    TaskGroup tasks;
    Error serve_err;
    tasks.Go([&] { serve_err = (*srv)->Run(stop.Token()); });

    std::string root = Root();
    TlsGet got;
    for (int i = 0; i < 300 && !got.verified; ++i) {
      std::this_thread::sleep_for(100ms);
      got = Get(tls_port_, domain, root, "/status");
    }
    ASSERT_TRUE(got.verified) << log;
    EXPECT_EQ(got.status, 200);
    EXPECT_THAT(got.body, ::testing::HasSubstr("\"ws_total\":0"));
    EXPECT_EQ(got.hsts, "max-age=63072000");
    {
      std::lock_guard lk(mu);
      EXPECT_THAT(log, ::testing::HasSubstr("sertifika alındı"));
      EXPECT_THAT(log, ::testing::HasSubstr("tls=true"));
    }
    // The chain and key are cached under the data directory, owner only.
    auto cached = cfg.DataDir / "autocert" / "cert.pem";
    ASSERT_TRUE(std::filesystem::exists(cached));
    EXPECT_EQ(std::filesystem::status(cached).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto left = acme::SecondsLeft(kivora::testing::ReadFile(cached).substr(
        kivora::testing::ReadFile(cached).find("-----BEGIN CERTIFICATE-----")));
    ASSERT_TRUE(left.ok());
    EXPECT_GT(*left, 86400);

    if (c.http_listener) {
      // Everything but the challenges is sent to HTTPS.
      net::io_context io;
      beast::tcp_stream s(io);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http_port_));
      http::request<http::string_body> req{http::verb::get, "/status?x=1", 11};
      req.set(http::field::host, domain);
      http::write(s, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(s, buf, res);
      EXPECT_EQ(res.result_int(), 302u);
      EXPECT_EQ(res[http::field::location], "https://" + domain + "/status?x=1");
    }
    stop.Cancel();
    tasks.Wait();
    EXPECT_FALSE(serve_err) << serve_err.Text();

    // A restart serves the cached certificate without asking the authority.
    acme::Options o;
    o.Domains = {domain};
    o.Directory = "https://127.0.0.1:1/dir";  // unreachable: nothing may be asked
    o.CacheDir = cfg.DataDir / "autocert";
    o.Log = Logger([](std::string_view) {}, LogLevel::kError);
    auto again = acme::Manager::New(o);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE((*again)->Ensure());
    EXPECT_FALSE((*again)->CertificatePEM().empty());
  }
}

TEST(Acme, RefusesBadInput) {
  EXPECT_FALSE(acme::ParseKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").ok());
  auto k = acme::NewKey();
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(acme::ParseKey(acme::KeyPEM(**k)).ok());
  EXPECT_FALSE(acme::MakeCSR(**k, {}).ok());
  EXPECT_FALSE(acme::MakeCSR(**k, {"bad name/with slash"}).ok());
  EXPECT_TRUE(acme::MakeCSR(**k, {"a.example", "b.example"}).ok());
  EXPECT_FALSE(acme::SecondsLeft("not a certificate").ok());
  kivora::testing::TempDir dir;
  acme::Options none;
  none.CacheDir = dir.path();
  EXPECT_FALSE(acme::Manager::New(none).ok());
}

}  // namespace
}  // namespace kivora::relay
