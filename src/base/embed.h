// Files built into the executable (fonts, icons, artwork). The bytes live in
// read-only data for the life of the process; see cmake/KivoraEmbed.cmake.
#pragma once

#include <span>
#include <string_view>

#include "base/bytes.h"

namespace kivora {

struct EmbeddedFile {
  std::string_view Name;
  ByteView Data;
};

// The file called `name`, or nullptr.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

}  // namespace kivora
