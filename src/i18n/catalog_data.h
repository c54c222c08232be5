// The catalogue files as embedded into the binary at build time.
#pragma once

#include <string_view>

namespace kivora::i18n {

// The JSON text of "<code>.json", or nullptr when none is embedded.
const std::string_view* EmbeddedCatalog(std::string_view code);

}  // namespace kivora::i18n
