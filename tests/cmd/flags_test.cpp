/*
 * Tests the flag parser. Names take one or two dashes, and values come as "=value" or, for string
 * flags, as the next argument. Booleans are set bare or with "=value". Parsing stops at the first
 * positional argument, at a lone "-", and after "--", which is itself dropped. The tests also
 * cover which flags count as explicitly set, the help and error outcomes with their messages, and
 * the usage text. Make builds a new FlagSet for every case, because Parse stores its results in
 * the set.
 */
#include "cmd/kivora/flags.h"

#include <gtest/gtest.h>

namespace kivora::cli {
namespace {

// Two string flags with defaults and two booleans that start false; every case begins from these.
FlagSet Make() {
  FlagSet fs("kivora");
  fs.String("data", "/def", "veri dizini");
  fs.String("listen", ":8443", "dinleme");
  fs.Bool("relay", "relay");
  fs.Bool("headless", "headless");
  return fs;
}

TEST(Flags, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::string data;
    bool relay;
    std::vector<std::string> rest;
  };
  // For example "-data=" sets an empty string and "pos" ends parsing; a link argument is
  // positional, so the "-relay" after it stays unparsed; "T" and "0" are accepted boolean values.
  const Case cases[] = {
      {{"-data", "/x"}, "/x", false, {}},
      {{"--data=/y", "--relay"}, "/y", true, {}},
      {{"-relay=false", "-data=", "pos"}, "", false, {"pos"}},
      {{"-relay", "false"}, "/def", true, {"false"}},  // a bare boolean takes no next argument
      {{"-data", "-relay"}, "-relay", false, {}},       // a string flag takes the next argument as it is
      {{"kivora://join/x", "-relay"}, "/def", false, {"kivora://join/x", "-relay"}},
      {{"--", "-relay"}, "/def", false, {"-relay"}},
      {{"-", "-relay"}, "/def", false, {"-", "-relay"}},
      {{"-relay=T", "-headless=0"}, "/def", true, {}},
  };
  for (const auto& c : cases) {
    FlagSet fs = Make();
    // ASSERT ends the loop at the first case that fails to parse and prints the parser's error
    // text.
    ASSERT_EQ(fs.Parse(c.args), FlagSet::Outcome::kOk) << fs.Error();
    EXPECT_EQ(fs.GetString("data"), c.data);
    EXPECT_EQ(fs.GetBool("relay"), c.relay);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(Flags, ExplicitMarkOnlyForFlagsOnTheLine) {
  FlagSet fs = Make();
  // WasSet is true only for flags named on the line, even when the value given equals the default,
  // as with "-data=/def" below.
  ASSERT_EQ(fs.Parse({"-relay"}), FlagSet::Outcome::kOk);
  EXPECT_FALSE(fs.WasSet("data"));
  FlagSet fs2 = Make();
  ASSERT_EQ(fs2.Parse({"-data=/def"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(fs2.WasSet("data"));
}

TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string err;
  };
  // "-h" and "--help" give kHelp with no error text. Other failures give kError, and the message
  // names the flag with a single dash. A third dash or an empty name is bad syntax, and a boolean
  // value outside the accepted forms is a parse error.
  const Case cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-data"}, FlagSet::Outcome::kError, "flag needs an argument: -data"},
      {{"-relay=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -relay: parse error"},
      {{"---relay"}, FlagSet::Outcome::kError, "bad flag syntax: ---relay"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet fs = Make();
    // The first argument labels the failing case in the output.
    EXPECT_EQ(fs.Parse(c.args), c.want) << c.args[0];
    EXPECT_EQ(fs.Error(), c.err);
  }
}

TEST(Flags, UsageListsFlagsWithDefaults) {
  // Flags are sorted by name. String flags show "string" and a quoted default, and booleans show
  // neither. Each description line is indented by four spaces and a tab.
  EXPECT_EQ(Make().Usage(),
            "Usage of kivora:\n"
            "  -data string\n    \tveri dizini (default \"/def\")\n"
            "  -headless\n    \theadless\n"
            "  -listen string\n    \tdinleme (default \":8443\")\n"
            "  -relay\n    \trelay\n");
}

}  // namespace
}  // namespace kivora::cli
