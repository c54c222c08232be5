// The process entry: flags, the choice of run mode and what each mode starts.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "relay/relay.h"

namespace kivora::cli {

inline constexpr std::string_view kProgram = "kivora";
inline constexpr std::string_view kVersion = "0.1.0";

// Runs the program with `args` (without the program path) and returns the exit code.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Logger& log);

// The user's configuration directory joined with "kivora"; "kivora" relative to
// the working directory when there is none.
std::filesystem::path DefaultDataDir();

// The first positional argument that is a "kivora://" launch link (any case),
// unchanged; empty when there is none.
std::string LinkArg(const std::vector<std::string>& positional);

// Splits at ",", trims each piece and drops empty ones.
std::vector<std::string> SplitList(std::string_view s);

// The built-in signalling endpoints that the interface starts with.
std::vector<std::string> DefaultNostrRelays();
std::string DefaultFirebase();

// Relay mode: starts the relay server with `cfg` and serves until `ctx` ends.
// Start-up failures are logged as "relay başlatılamadı", run failures as
// "relay durdu"; the exit code follows.
int RunRelay(const CancelToken& ctx, const relay::Config& cfg, const Logger& log);
Error RunHeadless(const CancelToken& ctx, const std::filesystem::path& dir, const Logger& log);

struct UIOptions {
  std::filesystem::path Dir;
  std::string RelayURL;
  std::string Link;
  bool ExplicitDir = false;
  bool Uninstall = false;
  bool Quiet = false;
};
Error RunUI(const CancelToken& ctx, const UIOptions& opt, const Logger& log);

}  // namespace kivora::cli
