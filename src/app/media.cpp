// Voice, camera, screen sharing, the stage and board picture blobs.
#include "app/core.h"

namespace kivora::app {

void Core::onMic() { notYet("ui.mic", ""); }
void Core::onCamera() { notYet("ui.camera", ""); }
void Core::onScreen() { notYet("ui.screen", ""); }
void Core::onStageAdd(const std::string& peer) { notYet("ui.stage.add", peer); }
void Core::onStageRemove(const std::string& peer) { notYet("ui.stage.remove", peer); }
void Core::onMediaWant(const std::string& ref) { notYet("ui.media.want", ref); }
void Core::onMediaOut(const msg::MediaOut& m) { notYet("media.out", m.Ref); }
void Core::hostMediaWant(const std::string& from, const std::string&) { notYet("media.want", from); }

}  // namespace kivora::app
