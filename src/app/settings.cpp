// The small settings files of the data directory, written from interface commands.
#include <unistd.h>

#include <climits>

#include "app/core.h"
#include "base/fileio.h"
#include "base/text.h"
#include "i18n/i18n.h"

namespace kivora::app {

void Core::onMemo(const std::string& text) {
  if (text.size() > 16384) return;
  if (Error e = WriteFileAtomic(Dir / "memo", text)) Log.Warn("plan defteri yazılamadı", {{"err", e}});
}

void Core::onFavorites(const std::string& text) {
  if (text.size() > 65536) return;
  if (Error e = WriteFileAtomic(Dir / "favorites", text)) Log.Warn("favoriler yazılamadı", {{"err", e}});
}

void Core::onLang(const std::string& code) {
  i18n::SetLang(code);
  // What is stored is the language in force, so an unknown code is kept as "tr".
  if (Error e = WriteFileAtomic(Dir / "lang", i18n::Lang())) Log.Warn("dil tercihi yazılamadı", {{"err", e}});
}

void Core::onTermsAccept(const std::string& arg) { (void)WriteFileAtomic(Dir / "terms", arg); }

void Core::onSetupSkip() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return;
  (void)WriteFileAtomic(Dir / "setup-skip", std::string_view(buf, static_cast<size_t>(n)));
}

void Core::onName(const std::string& raw) {
  std::string name = SanitizeName(raw);
  if (name.empty()) return;
  {
    std::lock_guard lock(name_mu_);
    name_ = name;
  }
  // Peers learn the new name with the next welcome or roster.
  if (Error e = WriteFileAtomic(Dir / "name", name)) Log.Warn("ad yazılamadı", {{"err", e}});
}

}  // namespace kivora::app
