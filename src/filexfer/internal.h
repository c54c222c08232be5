// Shared by the module's own files only.
#pragma once

#include <string_view>

namespace kivora::filexfer {

// 1 to 40 bytes of a-z and 0-9.
bool ValidID(std::string_view id);

}  // namespace kivora::filexfer
