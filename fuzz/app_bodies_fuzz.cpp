// The control message bodies a room member's peers send the Core: each must be
// refused or decoded, and what decodes must encode and decode to the same thing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/bodies.h"

using namespace kivora::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto b = EraseBody::Parse(in)) {
    auto again = EraseBody::Parse(b->Json());
    if (!again || again->IDs != b->IDs || again->Page != b->Page) std::abort();
  }
  if (auto b = DocMoveBody::Parse(in)) {
    auto again = DocMoveBody::Parse(b->Json());
    if (!again || again->X != b->X || again->H != b->H || again->ID != b->ID) std::abort();
  }
  if (auto b = FileAnswerBody::Parse(in)) {
    auto again = FileAnswerBody::Parse(b->Json());
    if (!again || again->ID != b->ID || again->Accept != b->Accept) std::abort();
  }
  if (auto b = MediaWantBody::Parse(in)) {
    auto again = MediaWantBody::Parse(b->Json());
    if (!again || again->Refs != b->Refs) std::abort();
  }
  return 0;
}
