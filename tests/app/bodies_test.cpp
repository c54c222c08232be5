/*
 * Checks the JSON bodies from app/bodies.h. Each Json() writes its fields in a fixed order with no
 * spaces, and Parse reads that text back into equal fields. Parse refuses text that is not an
 * object, and it refuses any field whose JSON type is wrong.
 */
#include "app/bodies.h"

#include <gtest/gtest.h>

namespace kivora::app {
namespace {

TEST(Bodies, EraseRoundTripAndRefusals) {
  EraseBody b{"p1", {"a", "b"}};
  EXPECT_EQ(b.Json(), R"({"page":"p1","ids":["a","b"]})");
  auto back = EraseBody::Parse(b.Json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Page, "p1");
  EXPECT_EQ(back->IDs, (std::vector<std::string>{"a", "b"}));
  // The refused inputs are empty text, an array, a number where a string belongs, a string where a
  // list belongs, a list holding a number, and unfinished JSON.
  for (const char* bad : {"", "[]", R"({"page":1})", R"({"ids":"a"})", R"({"ids":["a",2]})", "{"})
    EXPECT_FALSE(EraseBody::Parse(bad).ok()) << bad;
}

TEST(Bodies, DocMoveRoundTripAndRefusals) {
  DocMoveBody b{"p1", "d1", 1.5, -2, 300, 0.25};
  EXPECT_EQ(b.Json(), R"({"page":"p1","id":"d1","x":1.5,"y":-2,"w":300,"h":0.25})");
  auto back = DocMoveBody::Parse(b.Json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ID, "d1");
  EXPECT_EQ(back->X, 1.5);
  EXPECT_EQ(back->H, 0.25);
  // "1e999" is beyond the range of a double, so Parse refuses it as well as a number given as a
  // string and a bare "null".
  for (const char* bad : {"x", R"({"x":"1"})", R"({"id":5})", R"({"w":1e999})", "null"})
    EXPECT_FALSE(DocMoveBody::Parse(bad).ok()) << bad;
}

TEST(Bodies, FileAnswerAndMediaWant) {
  EXPECT_EQ((FileAnswerBody{"abc", true}.Json()), R"({"id":"abc","accept":true})");
  auto a = FileAnswerBody::Parse(R"({"id":"abc","accept":false})");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->Accept);
  EXPECT_EQ((MediaWantBody{{"p1.png", "p2"}}.Json()), R"({"refs":["p1.png","p2"]})");
  auto w = MediaWantBody::Parse(R"({"refs":["x"]})");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Refs, std::vector<std::string>{"x"});
  // Parse also refuses a top-level array, and a string where the boolean accept belongs.
  for (const char* bad : {R"({"id":1})", R"({"accept":"yes"})", "[]"}) EXPECT_FALSE(FileAnswerBody::Parse(bad).ok()) << bad;
  for (const char* bad : {R"({"refs":"x"})", R"({"refs":[1]})", "7"}) EXPECT_FALSE(MediaWantBody::Parse(bad).ok()) << bad;
}

}  // namespace
}  // namespace kivora::app
