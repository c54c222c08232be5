/*
 * Subscribes to the bus's interface topic and writes each msg::Command on it as one JSON line,
 * flushed at once; the destructor unsubscribes.
 */
#include "ui/trace.h"

#include "base/json_writer.h"
#include "msg/records.h"

namespace kivora::ui {

CommandTrace::CommandTrace(Bus& bus, const std::string& path) {
  if (path.empty()) return;
  out_.open(path, std::ios::binary | std::ios::trunc);
  // A file that cannot be opened leaves unsub_ empty, so nothing is subscribed.
  if (!out_) return;
  unsub_ = bus.Subscribe(kTopicUI, [this](const std::any& v) {
    const auto* cmd = std::any_cast<msg::Command>(&v);
    if (cmd == nullptr) return;
    JsonWriter w;
    w.BeginObject().Key("kind").String(cmd->Kind).Key("arg").String(cmd->Arg).Key("opt").String(cmd->Opt).EndObject();
    std::lock_guard lock(mu_);
    out_ << w.str() << "\n";
    out_.flush();
  });
}

CommandTrace::~CommandTrace() {
  if (unsub_) unsub_();
}

}  // namespace kivora::ui
