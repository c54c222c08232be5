// Room management: hosting, joining, invitations, the lock and board calls.
#include "app/core.h"

namespace kivora::app {

void Core::onJoin(const std::string& invite) { notYet("ui.join", invite); }
void Core::onLessonStart(const std::string& room, const std::string&) { notYet("ui.lesson.start", room); }
void Core::onLessonEnd() { notYet("ui.lesson.end", ""); }
void Core::onPolicy(const std::string& opt) { notYet("ui.policy", opt); }
void Core::onInvite() { notYet("ui.invite", ""); }
void Core::onRoomLock(const std::string& arg) { notYet("ui.room.lock", arg); }
void Core::onBoardInvite(const std::string& peer) { notYet("ui.board.invite", peer); }
void Core::onBoardKick(const std::string& peer) { notYet("ui.board.kick", peer); }
void Core::onBoardLeave(const std::string& req) { notYet("ui.board.leave", req); }

}  // namespace kivora::app
