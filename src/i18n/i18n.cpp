/*
 * Serves interface texts from JSON catalogues embedded in the binary. Catalog parses every
 * language in kLangs on first use into one key-to-text table per language, and aborts the process
 * if a catalogue is missing, malformed or holds a non-string value. The current language is kept
 * as an atomic index into kLangs. SetLang writes it and Lang reads it. T looks up a key in the
 * current language, and In looks it up in a given one. Both fall back to the default table and
 * then to the key, and then substitute placeholders.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "i18n/catalog_data.h"

namespace kivora::i18n {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

std::atomic<int> g_lang{0};  // index into kLangs

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

const std::map<std::string, Table, std::less<>>& Catalog() {
  // The map is built once under the thread-safe initialisation of a function-local static, and it
  // is never deleted, so references to it stay valid until the program ends.
  static const auto* catalog = [] {
    auto* c = new std::map<std::string, Table, std::less<>>();
    for (std::string_view code : kLangs) {
      std::string file(code);
      file += ".json";
      const std::string_view* text = EmbeddedCatalog(code);
      if (text == nullptr) Die("i18n: " + file + " gömülü değil");
      nlohmann::json j;
      try {
        j = nlohmann::json::parse(*text);
      } catch (const nlohmann::json::exception& e) {
        Die("i18n: " + file + " bozuk: " + e.what());
      }
      if (!j.is_object()) Die("i18n: " + file + " bozuk: nesne değil");
      Table t;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string()) Die("i18n: " + file + " bozuk: " + it.key() + " metin değil");
        t.emplace(it.key(), it.value().get<std::string>());
      }
      c->emplace(std::string(code), std::move(t));
    }
    return c;
  }();
  return *catalog;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text stops a replacement that contains its own placeholder from
    // being expanded again. For example, "{a}" replaced by "{a}!" ends after one pass.
    pos += to.size();
  }
}

}  // namespace

void SetLang(std::string_view code) {
  int idx = 0;
  for (size_t i = 0; i < kLangs.size(); ++i) {
    // A code that matches nothing leaves idx at 0, which is "tr".
    if (code == kLangs[i]) idx = static_cast<int>(i);
  }
  g_lang.store(idx, std::memory_order_release);
}

std::string_view Lang() { return kLangs[static_cast<size_t>(g_lang.load(std::memory_order_acquire))]; }

std::string T(std::string_view key, std::initializer_list<std::string_view> pairs) { return In(Lang(), key, pairs); }

std::string In(std::string_view lang, std::string_view key, std::initializer_list<std::string_view> pairs) {
  const auto& cat = Catalog();
  const std::string* text = nullptr;
  if (auto t = cat.find(lang); t != cat.end()) {
    if (auto k = t->second.find(key); k != t->second.end()) text = &k->second;
  }
  if (text == nullptr) {
    // This find always succeeds: kLangs includes "tr", and Catalog aborts unless every language in
    // it loaded.
    const auto& tr = cat.find(kDefaultLang)->second;
    if (auto k = tr.find(key); k != tr.end()) text = &k->second;
  }
  if (text == nullptr) return std::string(key);
  std::string out = *text;
  const std::string_view* p = pairs.begin();
  // Pairs apply in order on the text already substituted. With {"n", "3"}, "{n} files" becomes "3
  // files".
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    std::string name = "{";
    name.append(p[i]);
    name += "}";
    ReplaceAll(out, name, p[i + 1]);
  }
  return out;
}

size_t KeyCount(std::string_view lang) {
  const auto& cat = Catalog();
  auto t = cat.find(lang);
  return t == cat.end() ? 0 : t->second.size();
}

}  // namespace kivora::i18n
