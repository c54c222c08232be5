// Installation from the interface.
#include "app/core.h"

namespace kivora::app {

void Core::onInstall(const std::string& options, const std::string&) { notYet("ui.install", options); }

}  // namespace kivora::app
