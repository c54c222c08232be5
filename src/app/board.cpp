// The board in the Core: the user's own operations to the engine, undo and redo,
// and the learner's requests that the host carries out.
#include "app/core.h"

namespace kivora::app {

void Core::onUndo(const std::string& page) { notYet("ui.undo", page); }
void Core::onRedo(const std::string& page) { notYet("ui.redo", page); }
void Core::onBoardEraseOwn(const std::string& obj, const std::string&) { notYet("ui.board.eraseown", obj); }
void Core::onDocMove(const std::string& body) { notYet("ui.doc.move", body); }
void Core::onBoard(const std::any&) {}

}  // namespace kivora::app
