// The room screen that stands in for the lesson screen until the board
// arrives: it shows the room's state as the Core reports it on the bus
// (policy, host, connection, lock, who is in the room) and a way back to the
// lobby, which ends the lesson.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg/records.h"
#include "ui/screens/context.h"
#include "ui/screens/screen.h"
#include "ui/widgets/widgets.h"

namespace kivora::ui::screens {

class RoomScreen final : public Screen {
 public:
  RoomScreen(std::shared_ptr<Context> ctx, msg::LessonConfig cfg);

  std::unique_ptr<Screen> Update(const render::Input& in, double dt) override;
  void Draw(render::Renderer& r) override;
  void OnEvent(const std::any& msg) override;
  bool Ticking() const override { return false; }

  const msg::LessonConfig& Config() const { return cfg_; }
  const std::string& Net() const { return net_; }
  bool Locked() const { return locked_; }
  // Everyone known, in the order they were first seen.
  const std::vector<msg::PeerInfo>& People() const { return people_; }
  // Where the leave button is for a window of w×h.
  static widgets::Rect LeaveRect(float w, float h);

 private:
  void upsert(const msg::PeerInfo& p);

  std::shared_ptr<Context> ctx_;
  msg::LessonConfig cfg_;
  widgets::Pointer ptr_;
  std::string hostName_;
  std::string net_;
  bool locked_ = false;
  std::vector<msg::PeerInfo> people_;
};

}  // namespace kivora::ui::screens
