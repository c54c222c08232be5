/*
 * Tests control messages and their bodies. It checks the exact JSON of Ctl with and without a
 * payload, and that ParseCtl hands back the payload as compact JSON text for RosterBody and the
 * other body parsers to read. It also checks round trips of the request, roster and bye bodies,
 * which members each one leaves out, and which inputs each refuses.
 */
#include "identity/ctl.h"

#include <gtest/gtest.h>

namespace kivora::identity {
namespace {

using namespace std::chrono_literals;

TEST(Ctl, ExactJsonWithAndWithoutPayload) {
  // With an empty payload the p member is left out, while id and from are written even when empty.
  EXPECT_EQ((Ctl{std::string(kCtlHello), "", "", ""}).Json(), R"({"t":"hello","id":"","from":""})");
  Ctl bye{std::string(kCtlBye), "", "ABCD", ByeBody{std::string(kByeEnd)}.Json()};
  EXPECT_EQ(bye.Json(), R"({"t":"bye","id":"","from":"ABCD","p":{"reason":"end"}})");
}

TEST(Ctl, ParseKeepsThePayloadAsWritten) {
  auto c = ParseCtl(R"({"t":"roster", "p": {"people": [{"id": "A", "name": "x<y"}], "z": 1.50}})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->T, "roster");
  // The payload comes back compacted with "<" escaped, yet the number keeps its written form 1.50.
  EXPECT_EQ(c->Payload, R"({"people":[{"id":"A","name":"x\u003cy"}],"z":1.50})");
  auto r = RosterBody::Parse(c->Payload);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->People.size(), 1u);
  EXPECT_EQ(r->People[0].Name, "x<y");

  auto none = ParseCtl(R"({"t":"hello","p":null})");
  ASSERT_TRUE(none.ok());
  // A null payload reads as no payload.
  EXPECT_TRUE(none->Payload.empty());
  // Refused: empty text, a non-object, a non-string t, and a from of the wrong type.
  for (const char* bad : {"", "[]", R"({"t":1})", R"({"t":"x","from":{}})"}) EXPECT_FALSE(ParseCtl(bad).ok()) << bad;
}

TEST(Ctl, RequestBodyOmitsEmptyMembers) {
  struct Case {
    RequestBody body;
    const char* json;
  };
  // d is written as integer nanoseconds: 30s gives 30000000000 and 1500ms gives 1500000000. Empty
  // strings and a zero duration are left out, so the empty body is {}.
  const Case cases[] = {
      {{}, "{}"},
      {{"mic", "", 30s, "soru"}, R"({"cap":"mic","d":30000000000,"note":"soru"})"},
      {{"", "req1", 0s, ""}, R"({"id":"req1"})"},
      {{"", "req1", 1500ms, ""}, R"({"id":"req1","d":1500000000})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body.Json(), c.json);
    auto back = RequestBody::Parse(c.json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Cap, c.body.Cap);
    EXPECT_EQ(back->ID, c.body.ID);
    EXPECT_EQ(back->D, c.body.D);
    EXPECT_EQ(back->Note, c.body.Note);
  }
  // A duration must be a number; a text form such as "30s" is refused.
  EXPECT_FALSE(RequestBody::Parse(R"({"d":"30s"})").ok());
}

TEST(Ctl, RosterAndByeBodies) {
  RosterBody r{{{"HOST", "Öğretmen"}, {"P1", "Ali"}}};
  EXPECT_EQ(r.Json(), R"({"people":[{"id":"HOST","name":"Öğretmen"},{"id":"P1","name":"Ali"}]})");
  EXPECT_EQ(RosterBody{}.Json(), R"({"people":[]})");
  auto back = RosterBody::Parse(r.Json());
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->People.size(), 2u);
  EXPECT_EQ(back->People[0].ID, "HOST");
  EXPECT_EQ(back->People[1].Name, "Ali");
  // A null people list reads as empty, but an object in its place, or an id that is not a string,
  // fails.
  EXPECT_TRUE(RosterBody::Parse(R"({"people":null})")->People.empty());
  EXPECT_FALSE(RosterBody::Parse(R"({"people":{}})").ok());
  EXPECT_FALSE(RosterBody::Parse(R"({"people":[{"id":5}]})").ok());

  EXPECT_EQ(ByeBody::Parse(R"({"reason":"leave"})")->Reason, kByeLeave);
  EXPECT_FALSE(ByeBody::Parse(R"({"reason":false})").ok());
}

}  // namespace
}  // namespace kivora::identity
