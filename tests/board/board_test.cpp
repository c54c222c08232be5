/*
 * Tests the whiteboard model. NewBoard builds one infinite page with a document layer and an
 * educator layer, and Board::Apply takes an Op and reports whether the board changed. The Apply
 * cases cover echo skipping, layer choice by sender and layer kind, per-page ID and object limits,
 * rules for locked objects, page order by Seq with background inheritance, and the page limit.
 * Page::Visible, Page::Distribute and Simplify are checked for step filtering, locked copies and
 * point reduction.
 */
#include "board/board.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivora::board {
namespace {

const std::string kHost = "HOST";
const std::string kAli = "ALI";
const std::string kAyse = "AYSE";

// Builds an unlocked stroke with a fixed transform, so each test sets only the fields it studies.
Object Obj(std::string id, std::string owner) {
  Object o;
  o.ID = std::move(id);
  o.Kind = "stroke";
  o.Owner = std::move(owner);
  o.Transform = {0, 0, 1, 1, 0};
  return o;
}

// Builds an add op. An empty layer kind leaves the choice of layer to Apply, and the page defaults
// to p0.
Op Add(std::string from, Object o, std::string layer = "", std::string page = "p0") {
  Op op;
  op.Kind = "add";
  op.From = std::move(from);
  op.PageID = std::move(page);
  op.LayerKind = std::move(layer);
  op.Obj = std::move(o);
  return op;
}

TEST(Board, NewBoardHasPageP0WithTwoLayers) {
  Board b = NewBoard("room", "Ders");
  ASSERT_EQ(b.Pages.size(), 1u);
  const Page& p = b.Pages[0];
  EXPECT_EQ(p.ID, "p0");
  EXPECT_TRUE(p.Infinite);
  EXPECT_EQ(p.Background, "blank");
  ASSERT_EQ(p.Layers.size(), 2u);
  EXPECT_EQ(p.Layers[0].Kind, "document");
  EXPECT_EQ(p.Layers[1].Kind, "educator");
  EXPECT_NE(p.Layers[0].ID, p.Layers[1].ID);
  // 26 characters is the length of an id::New value.
  EXPECT_EQ(b.ID.size(), 26u);
}

TEST(Apply, EchoesAndMissingPagesChangeNothing) {
  Board b = NewBoard("r", "t");
  // HOST is both the sender and the local person, so the op counts as its own echo and is ignored
  // unless marked Local.
  EXPECT_FALSE(b.Apply(Add(kHost, Obj("a", kHost)), kHost));  // own echo
  Op local = Add(kHost, Obj("a", kHost));
  local.Local = true;
  EXPECT_TRUE(b.Apply(local, kHost));
  // An empty or unknown page ID, an empty object ID and an op kind Apply does not take each leave
  // the board unchanged.
  EXPECT_FALSE(b.Apply(Add(kAli, Obj("b", kAli), "", ""), kHost));
  EXPECT_FALSE(b.Apply(Add(kAli, Obj("b", kAli), "", "nope"), kHost));
  EXPECT_FALSE(b.Apply(Add(kAli, Obj("", kAli)), kHost));
  Op odd = Add(kAli, Obj("c", kAli));
  odd.Kind = "page.practice";
  EXPECT_FALSE(b.Apply(odd, kHost));
}

TEST(Apply, AddGoesToTheRightLayer) {
  struct Case {
    std::string name, from, owner, layer;
    bool ok;
    std::string kind_of_target;
  };
  // Adds land only in the educator layer or in the sender's own learner layer. Document and temp
  // layers refuse them, and a learner cannot add into a layer owned by someone else.
  const Case cases[] = {
      {"empty layer kind means educator", kHost, kHost, "", true, "educator"},
      {"document is not writable", kHost, kHost, "document", false, ""},
      {"temp is not writable", kHost, kHost, "temp", false, ""},
      {"learner gets an own layer", kAli, kAli, "learner", true, "learner"},
      {"learner layer for someone else", kAli, kAyse, "learner", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b = NewBoard("r", "t");
    // "ME" differs from every sender here, so no op is treated as an echo.
    EXPECT_EQ(b.Apply(Add(c.from, Obj("x", c.owner), c.layer), "ME"), c.ok);
    if (c.ok) {
      bool found = false;
      for (const auto& l : b.Pages[0].Layers) {
        if (!l.Objects.empty()) {
          EXPECT_EQ(l.Kind, c.kind_of_target);
          if (l.Kind == "learner") {
            EXPECT_EQ(l.Owner, c.owner);
          }
          found = true;
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST(Apply, LearnerLayersArePerLearnerAndIdsUniquePerPage) {
  Board b = NewBoard("r", "t");
  ASSERT_TRUE(b.Apply(Add(kAli, Obj("a1", kAli), "learner"), kHost));
  ASSERT_TRUE(b.Apply(Add(kAli, Obj("a2", kAli), "learner"), kHost));
  ASSERT_TRUE(b.Apply(Add(kAyse, Obj("y1", kAyse), "learner"), kHost));
  // Each learner gets one learner layer of their own, two in all, on top of the two built-in
  // layers, which makes 4.
  EXPECT_EQ(b.Pages[0].Layers.size(), 4u);
  // The same ID in another layer is refused.
  EXPECT_FALSE(b.Apply(Add(kHost, Obj("a1", kHost)), "ME"));
}

TEST(Apply, ObjectLimitPerPage) {
  Board b = NewBoard("r", "t");
  auto& edu = b.Pages[0].Layers[1].Objects;
  // Fills the educator layer directly to one below kMaxObjectsPerPage, so exactly one more add
  // fits.
  for (size_t i = 0; i + 1 < kMaxObjectsPerPage; ++i) edu.push_back(Obj("o" + std::to_string(i), kHost));
  EXPECT_TRUE(b.Apply(Add(kHost, Obj("20000th", kHost)), "ME"));
  EXPECT_FALSE(b.Apply(Add(kHost, Obj("20001st", kHost)), "ME"));
  EXPECT_EQ(b.Pages[0].ObjectCount(), kMaxObjectsPerPage);
}

TEST(Apply, DeleteAndUpdateRules) {
  Board b = NewBoard("r", "t");
  Object locked = Obj("L", kHost);
  locked.Locked = true;
  locked.Text = "doc";
  ASSERT_TRUE(b.Apply(Add(kAli, Obj("a", kAli)), "ME"));
  ASSERT_TRUE(b.Apply(Add(kAli, Obj("b", kAli)), "ME"));
  // L is pushed straight into the layer, after a and b, so the later index checks find it at
  // position 1.
  b.Pages[0].Layers[1].Objects.push_back(locked);

  Op del = Add(kAli, Obj("a", kAli));
  del.Kind = "delete";
  EXPECT_TRUE(b.Apply(del, "ME"));
  // Deleting an object that is gone reports no change, and a locked object cannot be deleted.
  EXPECT_FALSE(b.Apply(del, "ME"));  // already gone
  del.Obj.ID = "L";
  EXPECT_FALSE(b.Apply(del, "ME"));  // locked
  ASSERT_EQ(b.Pages[0].Layers[1].Objects.size(), 2u);
  // With a deleted, b is at index 0 and L at index 1.
  EXPECT_EQ(b.Pages[0].Layers[1].Objects[0].ID, "b");

  struct Case {
    std::string name;
    Object obj;
    bool ok;
  };
  Object moved = locked;
  moved.Transform = {10, 20, 2, 2, 0.5};
  Object moved_and_edited = moved;
  moved_and_edited.Text = "other";
  Object zero_scale = locked;
  zero_scale.Transform.ScaleX = 0;
  Object too_far = locked;
  too_far.Transform.X = 1000001;
  Object nan = locked;
  nan.Transform.Y = std::numeric_limits<double>::quiet_NaN();
  Object other_owner = moved;
  other_owner.Owner = kAli;
  // A locked object takes an update that changes only its transform. A zero scale, an X beyond
  // 1000000, a NaN coordinate, a changed text and a changed owner are each refused.
  const Case cases[] = {
      {"locked: move only", moved, true},
      {"locked: move and edit", moved_and_edited, false},
      {"locked: zero scale", zero_scale, false},
      {"locked: coordinate too large", too_far, false},
      {"locked: not a number", nan, false},
      {"another owner", other_owner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Op up = Add(kHost, c.obj);
    up.Kind = "update";
    EXPECT_EQ(b.Apply(up, "ME"), c.ok);
  }
  // Only the move-only case took effect, so L holds the moved transform and keeps its text.
  EXPECT_EQ(b.Pages[0].Layers[1].Objects[1].Transform, moved.Transform);
  EXPECT_EQ(b.Pages[0].Layers[1].Objects[1].Text, "doc");

  // An unlocked object is replaced whole.
  Object edited = Obj("b", kAli);
  edited.Text = "new";
  Op up = Add(kAli, edited);
  up.Kind = "update";
  EXPECT_TRUE(b.Apply(up, "ME"));
  EXPECT_EQ(b.Pages[0].Layers[1].Objects[0].Text, "new");
}

// Builds a page op from HOST, where Seq places the page and Bg names a background.
Op PageOp(std::string kind, std::string id, int64_t seq, std::string bg = "") {
  Op op;
  op.Kind = std::move(kind);
  op.From = kHost;
  op.PageID = std::move(id);
  op.Seq = seq;
  op.Bg = std::move(bg);
  return op;
}

std::vector<std::string> PageIds(const Board& b) {
  std::vector<std::string> out;
  for (const auto& p : b.Pages) out.push_back(p.ID);
  return out;
}

TEST(Apply, PagesAddSortAndBackgrounds) {
  Board b = NewBoard("r", "t");
  // Setting the same background again reports no change, and an unknown name such as chalk is
  // refused.
  EXPECT_TRUE(b.Apply(PageOp("page.bg", "p0", 0, "grid"), "ME"));
  EXPECT_FALSE(b.Apply(PageOp("page.bg", "p0", 0, "grid"), "ME"));   // same
  EXPECT_FALSE(b.Apply(PageOp("page.bg", "p0", 0, "chalk"), "ME"));  // not a background
  // A page added without Bg copies the last page's background, here grid.
  EXPECT_TRUE(b.Apply(PageOp("page.add", "p2", 2), "ME"));
  EXPECT_EQ(b.FindPage("p2")->Background, "grid");  // inherits the last page's
  EXPECT_TRUE(b.Apply(PageOp("page.add", "p1", 1, "dots"), "ME"));
  EXPECT_TRUE(b.Apply(PageOp("page.add", "p1b", 1), "ME"));
  // Pages stay sorted by Seq, and pages with equal Seq keep their arrival order.
  EXPECT_EQ(PageIds(b), (std::vector<std::string>{"p0", "p1", "p1b", "p2"}));  // stable for equal Seq
  EXPECT_FALSE(b.Apply(PageOp("page.add", "p1", 1), "ME"));                    // nothing new
  // Re-adding an existing page with a new Seq moves it: p1 at Seq 5 now follows p2 at Seq 2.
  EXPECT_TRUE(b.Apply(PageOp("page.add", "p1", 5), "ME"));
  EXPECT_EQ(PageIds(b), (std::vector<std::string>{"p0", "p1b", "p2", "p1"}));
  // A negative Seq is refused.
  EXPECT_FALSE(b.Apply(PageOp("page.add", "neg", -1), "ME"));
  // An invalid background on an existing page still reports a change but is not taken.
  EXPECT_TRUE(b.Apply(PageOp("page.add", "p1", 5, "chalk"), "ME"));
  EXPECT_EQ(b.FindPage("p1")->Background, "dots");
}

TEST(Apply, PageLimit) {
  Board b = NewBoard("r", "t");
  // p0 plus pages 1 to 498 makes 499 pages, so p499 is the 500th and p500 would go beyond
  // kMaxPages.
  for (int i = 1; i < 499; ++i) ASSERT_TRUE(b.Apply(PageOp("page.add", "p" + std::to_string(i), i), "ME"));
  EXPECT_TRUE(b.Apply(PageOp("page.add", "p499", 499), "ME"));  // the 500th
  EXPECT_FALSE(b.Apply(PageOp("page.add", "p500", 500), "ME"));
  EXPECT_EQ(b.Pages.size(), kMaxPages);
}

TEST(Page, VisibleAndDistribute) {
  Board b = NewBoard("r", "t");
  Page& p = b.Pages[0];
  Object s0 = Obj("s0", kHost), s2 = Obj("s2", kHost), s5 = Obj("s5", kHost);
  s2.Step = 2;
  s5.Step = 5;
  s0.Points = {1, 2, 3};
  s0.Params = {{"widget", "timer"}};
  p.Layers[1].Objects = {s0, s2, s5};
  // Adds a hidden educator layer and a learner layer owned by ALI beside the two built-in layers.
  p.Layers.push_back(Layer{"h", "educator", "", {Obj("hidden", kHost)}, true});
  p.Layers.push_back(Layer{"l", "learner", kAli, {Obj("mine", kAli)}, false});
  auto ids = [](const std::vector<Object>& v) {
    std::vector<std::string> out;
    for (const auto& o : v) out.push_back(o.ID);
    return out;
  };
  // Visible skips the hidden layer. With 0 every step shows, while with 3 s5 (Step 5) is dropped
  // and s2 (Step 2) stays.
  EXPECT_EQ(ids(p.Visible(0)), (std::vector<std::string>{"s0", "s2", "s5", "mine"}));
  EXPECT_EQ(ids(p.Visible(3)), (std::vector<std::string>{"s0", "s2", "mine"}));

  // Distribute copies the page for AYSE under new page and layer IDs. It locks every copied
  // object, keeps the hidden flag, leaves out ALI's learner layer, and appends an empty learner
  // layer for AYSE.
  Page d = p.Distribute(kAyse);
  EXPECT_NE(d.ID, p.ID);
  ASSERT_EQ(d.Layers.size(), 4u);  // document, educator, hidden educator, new learner layer
  EXPECT_EQ(d.Layers.back().Kind, "learner");
  EXPECT_EQ(d.Layers.back().Owner, kAyse);
  EXPECT_TRUE(d.Layers.back().Objects.empty());
  for (size_t i = 0; i + 1 < d.Layers.size(); ++i) {
    EXPECT_NE(d.Layers[i].ID, p.Layers[i].ID);
    for (const auto& o : d.Layers[i].Objects) EXPECT_TRUE(o.Locked);
  }
  EXPECT_TRUE(d.Layers[2].Hidden);
  // The copy owns its points: changing it leaves the original alone.
  d.Layers[1].Objects[0].Points[0] = 99;
  EXPECT_EQ(p.Layers[1].Objects[0].Points[0], 1);
}

// Simplify takes flat triples of two coordinates plus a third value. It keeps the end points and
// any point farther than the tolerance from the line between kept points.
TEST(Simplify, KeepsEndsAndCorners) {
  std::vector<float> two = {0, 0, 1, 5, 5, 1};
  // A stroke of two points is returned unchanged.
  EXPECT_EQ(Simplify(two, 0.6), two);
  std::vector<float> line;
  // Fifty points on the line y = 2x reduce to the two ends, each with its own third value, so the
  // third value plays no part in the distance.
  for (int i = 0; i < 50; ++i) line.insert(line.end(), {float(i), float(2 * i), float(i % 3)});
  EXPECT_EQ(Simplify(line, 0.6), (std::vector<float>{0, 0, 0, 49, 98, 1}));
  // An L shape keeps its corner with the corner's own third value.
  std::vector<float> ell = {0, 0, 1, 5, 0, 2, 10, 0, 3, 10, 5, 4, 10, 10, 5};
  EXPECT_EQ(Simplify(ell, 0.6), (std::vector<float>{0, 0, 1, 10, 0, 3, 10, 10, 5}));
  // A bump of exactly the tolerance stays out, a larger one stays in.
  std::vector<float> bump = {0, 0, 0, 5, 0.6f, 0, 10, 0, 0};
  // The middle point lies 0.6 from the chord. Tolerance 0.7 leaves two points (six floats), and
  // tolerance 0.5 keeps all three.
  EXPECT_EQ(Simplify(bump, 0.7).size(), 6u);
  EXPECT_EQ(Simplify(bump, 0.5).size(), 9u);
  // All points on one spot: the distance is taken to the first.
  std::vector<float> spot = {1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0};
  // The four points on one spot reduce to the first and last.
  EXPECT_EQ(Simplify(spot, 0.6).size(), 6u);
}

}  // namespace
}  // namespace kivora::board
