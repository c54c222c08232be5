// The in-process publish/subscribe bus between the interface and the logic.
// Delivery is synchronous on the publisher's thread, in subscription order, and
// no lock is held while handlers run, so handlers may publish and subscribe.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivora {

// Topic names.
inline constexpr std::string_view kTopicUI = "ui";
inline constexpr std::string_view kTopicBoard = "board";
inline constexpr std::string_view kTopicAuthz = "authz";
inline constexpr std::string_view kTopicRoom = "room";
inline constexpr std::string_view kTopicNet = "net";
inline constexpr std::string_view kTopicMedia = "media";

class Bus {
 public:
  using Handler = std::function<void(const std::any&)>;
  using Unsubscribe = std::function<void()>;

  // Appends `h` to the topic's handlers. The returned function empties the
  // handler's slot; calling it more than once does nothing more. Slots never
  // move, so other handlers keep their order.
  Unsubscribe Subscribe(std::string_view topic, Handler h);

  // Calls every handler subscribed at the moment of the call, in order. A
  // handler added during the publish is not called by it.
  void Publish(std::string_view topic, const std::any& value) const;

 private:
  using Slot = std::shared_ptr<const Handler>;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Slot>, std::less<>> subs_;
};

}  // namespace kivora
