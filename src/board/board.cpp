/*
 * Builds boards and pages and applies operations to them. Board::Apply routes page operations to
 * the background branch or ApplyPageAdd, and object operations to ApplyObjectOp on the page they
 * name. Object lookup goes through Page::Find, which keeps a mutable ID-to-layer index and
 * compares object counts to notice edits made outside Apply. Pages are re-sorted stably by Seq
 * after each Seq change. Simplify stands apart and thins stroke triples.
 */
#include "board/board.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/id.h"

namespace kivora::board {

bool ValidBackground(std::string_view bg) {
  return std::find(std::begin(kBackgrounds), std::end(kBackgrounds), bg) != std::end(kBackgrounds);
}

Page NewPage(bool infinite, const std::string& background) {
  Page p;
  p.ID = id::New();
  p.Infinite = infinite;
  p.Background = background;
  // Every new page starts with a document layer below an educator layer.
  p.Layers.push_back(Layer{id::New(), std::string(kLayerDocument), "", {}, false});
  p.Layers.push_back(Layer{id::New(), std::string(kLayerEducator), "", {}, false});
  return p;
}

Board NewBoard(const std::string& room, const std::string& title) {
  Board b;
  b.ID = id::New();
  b.RoomID = room;
  b.Title = title;
  b.Created = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Page first = NewPage(true, "blank");
  // The first page gets the fixed ID p0 and Seq 0.
  first.ID = "p0";
  b.Pages.push_back(std::move(first));
  return b;
}

bool ValidTransform(const Transform& t) {
  for (double v : {t.X, t.Y, t.ScaleX, t.ScaleY, t.Rot}) {
    // Both scales must also be positive, so the all-zero default Transform fails.
    if (!std::isfinite(v) || std::fabs(v) > 1000000) return false;
  }
  return t.ScaleX > 0 && t.ScaleY > 0;
}

size_t Page::ObjectCount() const {
  size_t n = 0;
  for (const auto& l : Layers) n += l.Objects.size();
  return n;
}

std::pair<int, int> Page::Find(const std::string& id) const {
  auto rebuild = [&] {
    idIndex.clear();
    for (size_t l = 0; l < Layers.size(); ++l) {
      for (const auto& o : Layers[l].Objects) idIndex.emplace(o.ID, static_cast<int>(l));
    }
    indexedCount = ObjectCount();
  };
  auto lookup = [&]() -> std::pair<int, int> {
    auto it = idIndex.find(id);
    if (it == idIndex.end() || it->second >= static_cast<int>(Layers.size())) return {-1, -1};
    const auto& objs = Layers[static_cast<size_t>(it->second)].Objects;
    for (size_t i = 0; i < objs.size(); ++i) {
      if (objs[i].ID == id) return {it->second, static_cast<int>(i)};
    }
    return {-2, -2};  // the index is out of date
  };
  // A changed count means the layers were edited outside Apply. An ID the index places in the
  // wrong layer gives -2 and forces one rebuild and retry.
  if (indexedCount != ObjectCount()) rebuild();
  auto found = lookup();
  if (found.first == -2) {
    rebuild();
    found = lookup();
  }
  return found.first < 0 ? std::pair<int, int>{-1, -1} : found;
}

std::vector<Object> Page::Visible(int64_t step) const {
  std::vector<Object> out;
  for (const auto& l : Layers) {
    if (l.Hidden) continue;
    for (const auto& o : l.Objects) {
      // With step 3, objects of Step 1 to 3 and Step 0 show, and Step 4 does not.
      if (step == 0 || o.Step == 0 || o.Step <= step) out.push_back(o);
    }
  }
  return out;
}

Page Page::Distribute(const std::string& learner) const {
  Page p;
  p.ID = id::New();
  p.Infinite = Infinite;
  p.W = W;
  p.H = H;
  p.Background = Background;
  p.MaxStep = MaxStep;
  for (const auto& l : Layers) {
    // The copy keeps Seq at 0 and gets new page and layer IDs. Its locked objects can only be
    // moved through ApplyObjectOp.
    if (l.Kind == kLayerTemp || l.Kind == kLayerLearner) continue;
    Layer copy{id::New(), l.Kind, l.Owner, l.Objects, l.Hidden};
    for (auto& o : copy.Objects) o.Locked = true;
    p.Layers.push_back(std::move(copy));
  }
  p.Layers.push_back(Layer{id::New(), std::string(kLayerLearner), learner, {}, false});
  return p;
}

Page* Board::FindPage(std::string_view id) {
  for (auto& p : Pages) {
    // The pointer is invalidated by any later push_back or sort of Pages.
    if (p.ID == id) return &p;
  }
  return nullptr;
}

namespace {

void SortPages(std::vector<Page>& pages) {
  // Pages with equal Seq keep their current order.
  std::stable_sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.Seq < b.Seq; });
}

// The layer an object of `owner` goes to; learners get a layer of their own on
// first use. Document and temporary layers are not writable this way.
Layer* LayerFor(Page& page, const std::string& owner, std::string_view kind) {
  // A learner layer is matched by owner as well as kind. A missing one is created only for a
  // non-empty owner.
  if (kind.empty()) kind = kLayerEducator;
  if (kind == kLayerDocument || kind == kLayerTemp) return nullptr;
  for (auto& l : page.Layers) {
    if (l.Kind == kind && (kind != kLayerLearner || l.Owner == owner)) return &l;
  }
  if (kind == kLayerLearner && !owner.empty()) {
    page.Layers.push_back(Layer{id::New(), std::string(kLayerLearner), owner, {}, false});
    return &page.Layers.back();
  }
  return nullptr;
}

struct Found {
  Layer* layer = nullptr;
  size_t index = 0;
  // Valid only while layer is non-null and its Objects are unchanged.
  Object* obj() const { return &layer->Objects[index]; }
};

Found FindObject(Page& page, const std::string& id) {
  auto [l, i] = page.Find(id);
  if (l < 0) return {};
  return {&page.Layers[static_cast<size_t>(l)], static_cast<size_t>(i)};
}

bool ApplyPageAdd(Board& b, const Op& op) {
  bool bg_ok = !op.Bg.empty() && ValidBackground(op.Bg);
  if (Page* p = b.FindPage(op.PageID)) {
    // Computed before the assignments. A differing non-empty Bg counts whether or not
    // ValidBackground accepts it.
    bool changed = op.Seq != p->Seq || (!op.Bg.empty() && op.Bg != p->Background);
    if (bg_ok) p->Background = op.Bg;
    if (op.Seq != p->Seq) {
      p->Seq = op.Seq;
      SortPages(b.Pages);
    }
    return changed;
  }
  // A new page inherits the background of the last page, the one with the highest Seq, or blank on
  // an empty board; a valid Bg overrides it.
  if (b.Pages.size() >= kMaxPages || op.Seq < 0) return false;
  Page p = NewPage(true, b.Pages.empty() ? "blank" : b.Pages.back().Background);
  p.ID = op.PageID;
  p.Seq = op.Seq;
  if (bg_ok) p.Background = op.Bg;
  b.Pages.push_back(std::move(p));
  SortPages(b.Pages);
  return true;
}

bool ApplyObjectOp(Page& page, const Op& op) {
  if (op.Obj.ID.empty()) return false;
  if (op.Kind == kOpAdd) {
    // On a learner layer, the object's owner must be the operation's author.
    if (op.LayerKind == kLayerLearner && op.Obj.Owner != op.From) return false;
    if (FindObject(page, op.Obj.ID).layer) return false;
    if (page.ObjectCount() >= kMaxObjectsPerPage) return false;
    Layer* l = LayerFor(page, op.Obj.Owner, op.LayerKind);
    if (!l) return false;
    // If the index was in sync before the push, it is extended in place, with l minus the layers'
    // start as the layer position. Otherwise the next Find rebuilds it.
    bool fresh = page.indexedCount == page.ObjectCount();
    l->Objects.push_back(op.Obj);
    if (fresh) {
      page.idIndex[op.Obj.ID] = static_cast<int>(l - page.Layers.data());
      page.indexedCount = page.ObjectCount();
    }
    return true;
  }
  if (op.Kind == kOpDelete) {
    Found f = FindObject(page, op.Obj.ID);
    // Locked objects cannot be deleted. Resyncing the index and count keeps Find from rebuilding.
    if (!f.layer || f.obj()->Locked) return false;
    f.layer->Objects.erase(f.layer->Objects.begin() + static_cast<std::ptrdiff_t>(f.index));
    page.idIndex.erase(op.Obj.ID);
    page.indexedCount = page.ObjectCount();
    return true;
  }
  if (op.Kind == kOpUpdate) {
    Found f = FindObject(page, op.Obj.ID);
    if (!f.layer) return false;
    Object& cur = *f.obj();
    // Only the current owner may update. An unlocked object is replaced whole, its Locked flag
    // included.
    if (cur.Owner != op.Obj.Owner) return false;
    if (!cur.Locked) {
      cur = op.Obj;
      return true;
    }
    // A locked object may only be moved.
    Object a = cur, b = op.Obj;
    // With both transforms zeroed, equality shows that only Transform differs. Any other
    // difference, or a transform ValidTransform refuses, rejects the update.
    a.Transform = {};
    b.Transform = {};
    if (!(a == b) || !ValidTransform(op.Obj.Transform)) return false;
    cur.Transform = op.Obj.Transform;
    return true;
  }
  return false;
}

}  // namespace

bool Board::Apply(const Op& op, const std::string& me) {
  if (op.From == me && !op.Local) return false;  // the interface applied it when it was made
  if (op.PageID.empty()) return false;
  if (op.Kind == kOpPageBg) {
    Page* p = FindPage(op.PageID);
    if (!p || !ValidBackground(op.Bg) || op.Bg == p->Background) return false;
    p->Background = op.Bg;
    return true;
  }
  // page.practice and any other kind reach ApplyObjectOp and yield false.
  if (op.Kind == kOpPageAdd) return ApplyPageAdd(*this, op);
  Page* p = FindPage(op.PageID);
  if (!p) return false;
  return ApplyObjectOp(*p, op);
}

std::vector<float> Simplify(const std::vector<float>& points, double tolerance) {
  size_t n = points.size() / 3;
  // When n is 3 or more, only whole triples are copied out, so a trailing partial triple is
  // dropped.
  if (n < 3) return points;
  std::vector<bool> keep(n, false);
  keep[0] = keep[n - 1] = true;
  const double eps2 = tolerance * tolerance;
  auto x = [&](size_t i) { return static_cast<double>(points[3 * i]); };
  auto y = [&](size_t i) { return static_cast<double>(points[3 * i + 1]); };
  // An explicit stack instead of recursion: a long stroke cannot exhaust it.
  std::vector<std::pair<size_t, size_t>> todo = {{0, n - 1}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    if (b <= a + 1) continue;
    double dx = x(b) - x(a), dy = y(b) - y(a);
    double len = dx * dx + dy * dy;
    double best = -1;
    size_t best_i = a + 1;
    for (size_t i = a + 1; i < b; ++i) {
      double d2;
      if (len != 0) {
        // t is clamped to the segment's ends, so d2 is the squared distance to the segment.
        // Coincident ends fall back to the distance from a.
        double t = ((x(i) - x(a)) * dx + (y(i) - y(a)) * dy) / len;
        t = std::clamp(t, 0.0, 1.0);
        double px = x(i) - (x(a) + t * dx), py = y(i) - (y(a) + t * dy);
        d2 = px * px + py * py;
      } else {
        double px = x(i) - x(a), py = y(i) - y(a);
        d2 = px * px + py * py;
      }
      if (d2 > best) {
        best = d2;
        best_i = i;
      }
    }
    // Squared values avoid square roots. For (0,0),(1,0.5),(2,0) with tolerance 0.4, the middle d2
    // is 0.25 > 0.16, so it is kept; with tolerance 1, only the ends remain.
    if (best > eps2) {
      keep[best_i] = true;
      // (a, i) is processed before (i, b); the order does not change the result.
      todo.push_back({best_i, b});
      todo.push_back({a, best_i});
    }
  }
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) out.insert(out.end(), points.begin() + static_cast<std::ptrdiff_t>(3 * i),
                            points.begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
  }
  return out;
}

}  // namespace kivora::board
