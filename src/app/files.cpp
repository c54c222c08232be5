// File transfer and the pickers.
#include "app/core.h"

namespace kivora::app {

void Core::onFilePick() { notYet("ui.file.pick", ""); }
void Core::onFileAccept(const std::string& id) { notYet("ui.file.accept", id); }
void Core::onFileReject(const std::string& id) { notYet("ui.file.reject", id); }
void Core::onFileShow(const std::string& path) { notYet("ui.file.show", path); }
void Core::onFileSend(const msg::FileSend& f) { notYet("file.send", f.Name); }
void Core::onDocPick() { notYet("ui.doc.pick", ""); }
void Core::onFileCtl(const std::string& from, const identity::Ctl& ctl) { notYet(ctl.T, from); }
void Core::onFile(const std::string& from, ByteView) { notYet("file", from); }

}  // namespace kivora::app
