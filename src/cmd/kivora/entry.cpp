/*
 * Parses the command line and runs one of three modes: relay server, headless sync core, or the
 * interactive interface with its core. Help and version print and exit before any mode starts. The
 * relay flag wins over headless, and headless over the interface. Each mode returns 1 when it
 * fails.
 */
#include "cmd/kivora/entry.h"

#include <cstdlib>
#include <ostream>

#include "app/core.h"
#include "base/fileio.h"
#include "cmd/kivora/flags.h"
#include "cmd/kivora/signals.h"
#include "net/invite/invite.h"
#include "ui/shell.h"

namespace kivora::cli {

// XDG_CONFIG_HOME comes first, then HOME/.config, and an empty variable counts as unset. With
// neither, a relative "kivora" directory under the working directory is used.
std::filesystem::path DefaultDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / "kivora";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".config" / "kivora";
  return "kivora";
}

std::string LinkArg(const std::vector<std::string>& positional) {
  for (const auto& a : positional) {
    if (a.size() <= 8) continue;
    std::string lower = a.substr(0, 9);
    // Casting to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "kivora://") return a;
  }
  return {};
}

// Empty and blank pieces are dropped, so " a, ,b," gives {"a","b"} and "" gives nothing. The <=
// bound reads the piece after the last comma.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = TrimSpace(s.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> DefaultNostrRelays() {
  return {"wss://relay.damus.io", "wss://nos.lol",          "wss://relay.nostr.band",
          "wss://nostr.mom",      "wss://relay.primal.net", "wss://offchain.pub"};
}

std::string DefaultFirebase() { return "https://kivora-signal-default-rtdb.europe-west1.firebasedatabase.app"; }

int RunRelay(const CancelToken& ctx, const relay::Config& cfg, const Logger& log) {
  auto srv = relay::Server::New(cfg);
  if (!srv) {
    log.Error("relay başlatılamadı", {{"err", srv.error()}});
    return 1;
  }
  if (Error e = (*srv)->Run(ctx)) {
    log.Error("relay durdu", {{"err", e}});
    return 1;
  }
  return 0;
}

Error RunHeadless(const CancelToken& ctx, const std::filesystem::path& dir, const Logger& log) {
  auto core = app::NewCore(ctx, dir, log);
  if (!core) return core.error();
  // Blocks until the token is cancelled, then shuts the core down.
  ctx.Wait();
  (*core)->Shutdown();
  return {};
}

Error RunUI(const CancelToken& ctx, const UIOptions& opt, const Logger& log) {
  if (opt.Uninstall) return Error::New("install: bu derlemede kaldırma yok");
  auto made = app::NewCore(ctx, opt.Dir, log);
  if (!made) return made.error();
  app::Core& core = **made;
  // Only a link that reads as an invite reaches the interface.
  std::string link = opt.Link;
  // A link that invite::Parse rejects is dropped rather than passed on.
  if (!link.empty() && !invite::Parse(link)) link.clear();
  core.Nostr = DefaultNostrRelays();
  core.Firebase = DefaultFirebase();
  core.Copy = ui::CopyToClipboard;
  if (!opt.RelayURL.empty()) {
    std::string url = opt.RelayURL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    core.Relay = url;
    (void)WriteFileAtomic(opt.Dir / "relay", url);
  }
  // Reads at most 16 bytes; the flag is false only when the "terms" file reads exactly "1", and a
  // missing file leaves it true.
  const bool terms = ReadFileCapped(opt.Dir / "terms", 16) != std::optional<std::string>("1");

  ui::Deps deps;
  deps.Bus = core.bus;
  deps.Log = log;
  deps.Me = core.Me.ID();
  deps.Link = link;
  deps.Terms = terms;
  deps.Name = core.Start.Name;
  deps.Memo = core.Start.Memo;
  deps.Favorites = core.Start.Favorites;
  Error err = ui::Run(ctx, deps);

  // Once ui::Run returns, waits for the core's closing before shutting it down.
  core.WaitClosing();
  core.Shutdown();
  return err;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Logger& log) {
  FlagSet fs(std::string{kProgram});
  fs.String("data", DefaultDataDir().string(), "veri dizini");
  fs.Bool("relay", "relay modunda çalış (TURN + randevu + posta kutusu)");
  fs.Bool("headless", "arka planda eşitleme (ikinci cihaz)");
  fs.String("listen", ":8443", "relay: HTTP/WS dinleme adresi");
  fs.String("turn", ":3478", "relay: TURN UDP adresi");
  fs.String("public-ip", "", "relay: dışarıdan görünen IP");
  fs.String("realm", "kivora", "relay: TURN realm");
  fs.Bool("version", "sürümü yaz ve çık");
  fs.String("relay-url", "", "uygulama: kullanılacak relay (https://relay.kivora.app); veri dizinine kaydedilir");
  fs.String("domain", "", "relay: Let's Encrypt alan adları (virgülle); verilirse --listen genelde :443");
  fs.String("acme-email", "", "relay: Let's Encrypt iletişim adresi (isteğe bağlı)");
  fs.String("http-addr", "", "relay: ACME HTTP-01 + HTTPS yönlendirme adresi (varsayılan :80; - kapalı)");
  fs.String("cert", "", "relay: TLS sertifika dosyası (PEM)");
  fs.String("key", "", "relay: TLS anahtar dosyası (PEM)");
  fs.Bool("uninstall", "uygulama: kaldırma kartı (Ayarlar > Uygulamalar bunu çağırır)");
  fs.Bool("quiet", "uygulama: --uninstall ile kartsız kaldırma");

  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      err << fs.Usage();
      return 0;
    case FlagSet::Outcome::kError:
      err << fs.Error() << "\n" << fs.Usage();
      // A parse error prints the message and usage and exits with 2; help exits with 0.
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }

  if (fs.GetBool("version")) {
    out << kProgram << " " << kVersion << "\n";
    return 0;
  }

  SignalContext sig;
  CancelToken ctx = sig.Token();
  std::filesystem::path dir = fs.GetString("data");

  if (fs.GetBool("relay")) {
    relay::Config cfg;
    cfg.Listen = fs.GetString("listen");
    cfg.TURNAddr = fs.GetString("turn");
    cfg.PublicIP = fs.GetString("public-ip");
    cfg.Realm = fs.GetString("realm");
    cfg.DataDir = dir;
    cfg.TLS.Domains = SplitList(fs.GetString("domain"));
    cfg.TLS.Email = fs.GetString("acme-email");
    cfg.TLS.HTTPAddr = fs.GetString("http-addr");
    cfg.TLS.CertFile = fs.GetString("cert");
    cfg.TLS.KeyFile = fs.GetString("key");
    cfg.Log = log;
    return RunRelay(ctx, cfg, log);
  }

  if (fs.GetBool("headless")) {
    if (Error e = RunHeadless(ctx, dir, log)) {
      log.Error("headless durdu", {{"err", e}});
      return 1;
    }
    return 0;
  }

  UIOptions opt;
  opt.Dir = dir;
  opt.RelayURL = fs.GetString("relay-url");
  opt.Link = LinkArg(fs.Args());
  // Records whether --data was given explicitly, as opposed to the default.
  opt.ExplicitDir = fs.WasSet("data");
  opt.Uninstall = fs.GetBool("uninstall");
  opt.Quiet = fs.GetBool("quiet");
  if (Error e = RunUI(ctx, opt, log)) {
    log.Error("uygulama durdu", {{"err", e}});
    return 1;
  }
  return 0;
}

}  // namespace kivora::cli
