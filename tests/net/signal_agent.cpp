// One instance's signalling, as a separate process for the transport tests.
// Usage: signal_agent DATA_DIR ROOM [--relay URL] [--nostr URL] [--firebase URL]
// Prints "id <person ID>" once open, then "got <type> <from> <body>" for every
// envelope read; takes "send <type> <to> <body>" lines on standard input and
// answers each with "sent" or "error <text>".
#include <iostream>
#include <mutex>
#include <string>

#include "identity/identity.h"
#include "net/signal/transport.h"

using namespace kivora;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  signal::Config cfg;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--relay") cfg.Relay = argv[i + 1];
    if (flag == "--nostr") cfg.Nostr.push_back(argv[i + 1]);
    if (flag == "--firebase") cfg.Firebase = argv[i + 1];
  }
  auto me = identity::LoadOrCreatePerson(std::filesystem::path(argv[1]) / "identity.json");
  if (!me) {
    std::cout << "error " << me.error().Text() << std::endl;
    return 1;
  }
  cfg.Me = *me;
  cfg.Log = Logger([](std::string_view) {}, LogLevel::kInfo);
  cfg.NostrOptions.backoff_min = std::chrono::milliseconds(100);
  const std::string room = argv[2];
  auto t = signal::OpenTransport(CancelToken(), room, cfg);
  if (!t) {
    std::cout << "error " << t.error().Text() << std::endl;
    return 1;
  }
  std::mutex out_mu;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
  };
  say("id " + me->ID());
  CancelSource stop;
  TaskGroup reader;
  reader.Go([&] {
    for (;;) {
      auto env = (*t)->Read(stop.Token());
      if (!env) {
        if (stop.Token().Cancelled() || env.error().Is(signal::kErrClosed)) return;
        continue;
      }
      say("got " + env->T + " " + env->From + " " + env->Body);
    }
  });
  std::string cmd, type, to;
  while (std::cin >> cmd) {
    if (cmd != "send" || !(std::cin >> type >> to)) break;
    std::string body;
    std::getline(std::cin, body);
    if (!body.empty() && body[0] == ' ') body.erase(0, 1);
    Error e = (*t)->Send(CancelToken(), type, to, room, body);
    say(e ? "error " + e.Text() : "sent");
  }
  stop.Cancel();
  reader.Wait();
  (*t)->Close();
  return 0;
}
