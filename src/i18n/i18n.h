// Interface texts in Turkish and English from the built-in catalogues. Lookups
// fall back to Turkish and then to the key itself; placeholders are {name}.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kivora::i18n {

inline constexpr std::array<std::string_view, 2> kLangs = {"tr", "en"};
inline constexpr std::string_view kDefaultLang = "tr";

// Any code other than exactly one of kLangs selects Turkish.
void SetLang(std::string_view code);
// The language in force ("tr" until changed).
std::string_view Lang();

// The text for `key` in the current language with `pairs` (name, value, name,
// value, ...) substituted in order; a trailing unpaired string is ignored.
std::string T(std::string_view key, std::initializer_list<std::string_view> pairs = {});
std::string In(std::string_view lang, std::string_view key, std::initializer_list<std::string_view> pairs = {});

// Number of keys of a language's table (0 for an unknown language).
size_t KeyCount(std::string_view lang);

}  // namespace kivora::i18n
