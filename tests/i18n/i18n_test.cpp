/*
 * Tests the translation catalogues and the lookup functions. Both JSON assets must hold the same
 * keys with the same placeholder names, and SetLang must take only exact codes. Lookups fall back
 * to Turkish and then to the key, and placeholder pairs are applied in a fixed order. Each test
 * may change the global language, so the fixture sets Turkish after every test and no test
 * inherits the language of the one before.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace kivora::i18n {
namespace {

class I18n : public ::testing::Test {
 protected:
  void TearDown() override { SetLang("tr"); }
};

// Reads a catalogue from the source tree, independent of what the library has loaded. A missing
// file leaves the stream empty, so parse throws and the test fails.
nlohmann::json LoadAsset(const std::string& code) {
  std::ifstream f(std::string(KIVORA_SOURCE_DIR) + "/assets/i18n/" + code + ".json");
  return nlohmann::json::parse(f);
}

TEST_F(I18n, CataloguesHoldTheSameKeysAndPlaceholders) {
  auto tr = LoadAsset("tr");
  auto en = LoadAsset("en");
  EXPECT_EQ(KeyCount("tr"), 372u);
  EXPECT_EQ(KeyCount("en"), 372u);
  // Only lower-case names in braces count as placeholders; a name with digits, capitals or
  // underscores is not matched and so not compared.
  const std::regex ph("\\{([a-z]+)\\}");
  // Every placeholder in a Turkish string must be one of these names, so a new name used in a
  // catalogue has to be added here.
  const std::set<std::string> allowed = {"cap",  "d", "day", "detail", "file", "kind", "month",
                                         "n",    "name", "sec", "time", "total", "y"};
  for (auto it = tr.begin(); it != tr.end(); ++it) {
    // Only the Turkish keys are walked; extra English keys are ruled out by the equal counts
    // above.
    ASSERT_TRUE(en.contains(it.key())) << it.key();
    auto names = [&](const std::string& s) {
      std::set<std::string> out;
      // Builds a set, so a placeholder used twice counts once and the order of placeholders in the
      // two languages may differ.
      for (std::sregex_iterator m(s.begin(), s.end(), ph), end; m != end; ++m) out.insert((*m)[1]);
      return out;
    };
    auto trn = names(it.value().get<std::string>());
    EXPECT_EQ(trn, names(en[it.key()].get<std::string>())) << it.key();
    for (const auto& n : trn) EXPECT_TRUE(allowed.count(n)) << it.key() << " {" << n << "}";
  }
}

TEST_F(I18n, SetLangAcceptsOnlyExactCodes) {
  struct Case {
    std::string code, want;
  };
  // Each case starts from English, so a refused code shows up as a switch to Turkish. Different
  // case, a trailing newline, an empty code and an unknown code all end in tr.
  const Case cases[] = {{"en", "en"}, {"tr", "tr"}, {"EN", "tr"}, {"en\n", "tr"}, {"", "tr"}, {"de", "tr"}};
  for (const auto& c : cases) {
    SetLang("en");
    SetLang(c.code);
    EXPECT_EQ(Lang(), c.want) << c.code;
  }
}

TEST_F(I18n, LookupFallsBackToTurkishThenKey) {
  SetLang("en");
  EXPECT_EQ(T("net.direct"), In("en", "net.direct"));
  // Guards against the English entry being a copy of the Turkish one, which would make the
  // previous check prove nothing.
  EXPECT_NE(In("en", "net.direct"), In("tr", "net.direct"));
  // A language without a table reads Turkish.
  EXPECT_EQ(In("xx", "net.direct"), In("tr", "net.direct"));
  // An unknown key comes back as the key itself, with the pair having no effect.
  EXPECT_EQ(T("no.such.key", {"n", "1"}), "no.such.key");
}

TEST_F(I18n, PlaceholderRules) {
  std::string tmpl = In("en", "lesson.kind");
  ASSERT_NE(tmpl.find("{kind}"), std::string::npos);
  SetLang("en");
  std::string got = T("lesson.kind", {"kind", "Lecture"});
  std::string want = tmpl;
  // 6 is the length of "{kind}".
  want.replace(want.find("{kind}"), 6, "Lecture");
  EXPECT_EQ(got, want);
  // A pair without a matching placeholder changes nothing; a third string is ignored.
  EXPECT_EQ(T("lesson.kind", {"a", "x"}), tmpl);
  EXPECT_EQ(T("lesson.kind", {"kind", "{kind}", "kind"}), tmpl);
  // A value inserted by an earlier pair is open to later pairs.
  EXPECT_EQ(T("lesson.kind", {"kind", "{n}", "n", "7"}), got.replace(got.find("Lecture"), 7, "7"));
}

}  // namespace
}  // namespace kivora::i18n
