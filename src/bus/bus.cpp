/*
 * Subscribe appends each handler as a shared slot, and unsubscribing resets the slot in place so
 * stored indexes stay valid. Publish copies the slots under a shared lock and calls them unlocked,
 * so a handler unsubscribed during a publish still runs for that publish.
 */
#include "bus/bus.h"

#include <memory>
#include <mutex>

namespace kivora {

Bus::Unsubscribe Bus::Subscribe(std::string_view topic, Handler h) {
  size_t pos;
  std::string key(topic);
  {
    std::unique_lock lock(mu_);
    auto& list = subs_[key];
    pos = list.size();
    list.push_back(std::make_shared<const Handler>(std::move(h)));
  }
  return [this, key, pos] {
    std::unique_lock lock(mu_);
    auto it = subs_.find(key);
    // The index check guards against a topic list that never grew to `pos`; a reset slot is
    // skipped at delivery.
    if (it != subs_.end() && pos < it->second.size()) it->second[pos].reset();
  };
}

void Bus::Publish(std::string_view topic, const std::any& value) const {
  std::vector<Slot> copy;
  {
    std::shared_lock lock(mu_);
    auto it = subs_.find(topic);
    if (it == subs_.end()) return;
    copy = it->second;
  }
  for (const auto& slot : copy) {
    if (slot) (*slot)(value);
  }
}

}  // namespace kivora
