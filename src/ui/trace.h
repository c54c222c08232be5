// KIVORA_UI_TRACE: appends every command the interface publishes on "ui" to a
// file, one JSON object per line ({"kind":..,"arg":..,"opt":..}), so an
// end-to-end test can see what a click or a key sent to the Core.
#pragma once

#include <fstream>
#include <mutex>
#include <string>

#include "bus/bus.h"

namespace kivora::ui {

class CommandTrace {
 public:
  // Does nothing when `path` is empty.
  CommandTrace(Bus& bus, const std::string& path);
  ~CommandTrace();
  CommandTrace(const CommandTrace&) = delete;
  CommandTrace& operator=(const CommandTrace&) = delete;

 private:
  std::mutex mu_;
  std::ofstream out_;
  Bus::Unsubscribe unsub_;
};

}  // namespace kivora::ui
