// SVG path data and the small SVG reader behind icons and the logo: any bytes
// must parse to something finite or stop, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/brand/brand.h"
#include "ui/icons/icons.h"
#include "ui/vecpath/vecpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& sub : kivora::ui::vecpath::Parse(text)) {
    if (sub.Pts.size() < 4 || sub.Pts.size() % 2 != 0) __builtin_trap();
  }
  (void)kivora::ui::icons::PathData(text);
  (void)kivora::ui::brand::Read(text);
  return 0;
}
