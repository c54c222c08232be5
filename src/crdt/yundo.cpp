/*
 * Records undo history for a set of scope types. The constructor registers AfterTransaction as a
 * document listener, and each captured transaction that changed a scope type becomes a Step
 * holding the ID ranges it inserted and deleted. Undo and Redo set a flag, then Pop runs one
 * transaction tagged with this manager as its undo runner, and the listener files the resulting
 * step on the opposite stack: an undo lands on redo_, a redo on undo_. Items a step deleted are
 * marked kept so they can be re-created later, and Release lifts that mark when a step is dropped.
 * The Doc is held by reference and must outlive the manager.
 */
#include "crdt/yundo.h"

#include <algorithm>

namespace kivora::crdt::y {

UndoManager::UndoManager(Doc& doc, std::vector<Type*> scope, Options opts)
    : doc_(doc), scope_(std::move(scope)), opts_(std::move(opts)) {
  // The listener captures this, so the destructor must remove it before the manager goes away.
  listener_ = doc_.OnAfterTransaction([this](Transaction& tr) { AfterTransaction(tr); });
}

UndoManager::~UndoManager() { doc_.RemoveListener(listener_); }

// Walks up through nesting: if the item's parent type is not in scope, the walk continues from the
// item that holds that type. Root types have no item, which ends the walk with false.
bool UndoManager::InScope(const Item* item) const {
  while (item && !item->gc() && item->parent) {
    if (std::find(scope_.begin(), scope_.end(), item->parent) != scope_.end()) return true;
    item = item->parent->item;
  }
  return false;
}

bool UndoManager::DeletedByStack(const std::vector<Step>& stack, ID id) const {
  return std::any_of(stack.begin(), stack.end(), [&](const Step& s) { return s.deletions.Contains(id); });
}

// Lets the items a dropped step kept be collected.
void UndoManager::Release(Transaction& tr, const Step& step) {
  doc_.ForEachStructIn(tr, step.deletions, [&](Item* item) {
    if (!item->gc() && InScope(item)) item->set(Item::kKeep, false);
  });
  if (opts_.collect_released) doc_.CollectGarbage(step.deletions);
}

void UndoManager::AfterTransaction(Transaction& tr) {
  // A transaction counts only if this manager ran it or the capture callback accepts it; with no
  // callback set, ordinary transactions are ignored.
  if (tr.undo_runner() != this && !(opts_.capture && opts_.capture(tr))) return;
  const auto& changed = tr.changed_parent_types();
  // Transactions that changed no scope type leave both stacks untouched.
  if (std::none_of(scope_.begin(), scope_.end(), [&](Type* t) { return changed.count(t) > 0; })) return;
  bool undoing = undoing_;
  bool redoing = redoing_;
  if (!undoing && !redoing) {
    // A new change: what was undone can no longer be redone.
    std::vector<Step> dropped = std::move(redo_);
    redo_.clear();
    for (const auto& s : dropped) Release(tr, s);
  }
  Step step;
  // Insertions are each client's clock range between the before and after states; e.g. before 5
  // and after 9 give clock 5, length 4.
  for (const auto& [client, end] : tr.after_state()) {
    uint64_t start = tr.before_state().Get(client);
    if (end > start) step.insertions.Add(client, start, end - start);
  }
  step.deletions = tr.delete_set();
  doc_.ForEachStructIn(tr, tr.delete_set(), [&](Item* item) {
    if (!item->gc() && InScope(item)) doc_.KeepItem(item, true);
  });
  // During Undo the new step goes to redo_; during Redo and for new changes it goes to undo_.
  auto& stack = undoing ? redo_ : undo_;
  stack.push_back(std::move(step));
  // Beyond max_steps the oldest step is taken from the front and released.
  if (opts_.max_steps && stack.size() > opts_.max_steps) {
    Step oldest = std::move(stack.front());
    stack.erase(stack.begin());
    Release(tr, oldest);
  }
}

bool UndoManager::Undo() {
  // AfterTransaction reads the flag when Pop's transaction completes, so the flag is set before
  // Pop and cleared only after it.
  undoing_ = true;
  bool done = Pop(undo_);
  undoing_ = false;
  return done;
}

bool UndoManager::Redo() {
  redoing_ = true;
  bool done = Pop(redo_);
  redoing_ = false;
  return done;
}

bool UndoManager::Pop(std::vector<Step>& stack) {
  bool performed_any = false;
  doc_.Transact(
      [&](Transaction& tr) {
        tr.undo_runner_ = this;
        // Steps are popped until one changes something. A step whose every change was already
        // overridden is discarded and pushed nowhere.
        while (!stack.empty() && !performed_any) {
          Step step = std::move(stack.back());
          stack.pop_back();
          std::vector<Item*> to_delete;
          std::vector<Item*> to_redo;
          std::unordered_set<Item*> redo_set;
          doc_.ForEachStructIn(tr, step.insertions, [&](Item* s) {
            if (s->gc()) return;
            // FindItem may return an item that starts before the wanted clock. diff is that
            // offset, added to the next copy's ID so that the same unit is followed through each
            // re-creation, and the final item is split there.
            if (s->has_redone()) {
              // Follow the chain of re-creations to the item that lives now.
              ID next = s->id;
              uint64_t diff = 0;
              Item* item = nullptr;
              do {
                if (diff > 0) next = ID{next.client, next.clock + diff};
                item = doc_.FindItem(next);
                if (!item) return;
                diff = next.clock - item->id.clock;
                if (!item->has_redone() || item->gc()) break;
                next = doc_.Redone(item);
              } while (true);
              if (diff > 0 && !item->gc()) item = doc_.ItemCleanStart(tr, ID{item->id.client, item->id.clock + diff});
              s = item;
            }
            if (!s->gc() && !s->deleted() && InScope(s)) to_delete.push_back(s);
          });
          doc_.ForEachStructIn(tr, step.deletions, [&](Item* s) {
            // Items both inserted and deleted within the step are not re-created, and redo_set
            // drops duplicates.
            if (!s->gc() && InScope(s) && !step.insertions.Contains(s->id) && redo_set.insert(s).second) {
              to_redo.push_back(s);
            }
          });
          bool performed = false;
          // Deleted items are re-created first, then inserted items are deleted last-first. The
          // step counts as performed if either of these did anything.
          for (Item* s : to_redo) performed = RedoItem(tr, s, redo_set, step.insertions) != nullptr || performed;
          for (size_t i = to_delete.size(); i-- > 0;) {
            doc_.DeleteItem(tr, to_delete[i]);
            performed = true;
          }
          performed_any = performed;
        }
      },
      opts_.undo_origin);
  return performed_any;
}

Item* UndoManager::RedoItem(Transaction& tr, Item* item, const std::unordered_set<Item*>& redo_items,
                            const IdSet& inserted) {
  if (item->has_redone()) return doc_.ItemCleanStart(tr, doc_.Redone(item));
  Item* parent_item = item->parent->item;
  // A deleted container must be re-created first, recursively, and then followed to its live copy.
  // If that fails, or the copy was collected, the item cannot be restored.
  if (parent_item && parent_item->deleted()) {
    if (!parent_item->has_redone() &&
        (!redo_items.count(parent_item) || !RedoItem(tr, parent_item, redo_items, inserted))) {
      return nullptr;
    }
    while (parent_item->has_redone()) {
      parent_item = doc_.ItemCleanStart(tr, doc_.Redone(parent_item));
      if (parent_item->gc()) return nullptr;
    }
  }
  Type* parent_type = item->parent;
  if (parent_item) {
    // The live parent item must hold a Type; otherwise nothing is re-created.
    auto* t = std::get_if<Box<Type>>(&parent_item->content);
    if (!t) return nullptr;
    parent_type = t->get();
  }
  // Maps an old neighbour to its live copy within the target parent, or to null when the chain
  // ends or reaches a collected item.
  auto traced = [&](Item* n) -> Item* {
    // Follow re-creations until the item lives in the same parent.
    while (n && (n->gc() || !n->parent || n->parent->item != parent_item)) {
      if (n->gc() || !n->has_redone()) return nullptr;
      n = doc_.ItemCleanStart(tr, doc_.Redone(n));
    }
    return n;
  };
  Item* left = nullptr;
  Item* right = nullptr;
  MapEntry* sub = nullptr;
  // A sequence item goes between the nearest left and right neighbours that still trace into the
  // parent; the search for right starts at the item itself.
  if (!item->parent_sub) {
    left = item->left;
    right = item;
    while (left) {
      if (Item* t = traced(left)) {
        left = t;
        break;
      }
      left = left->left;
    }
    while (right) {
      if (Item* t = traced(right)) {
        right = t;
        break;
      }
      right = right->right;
    }
  } else {
    sub = doc_.Intern(parent_type, item->parent_sub->first);
    // For a map key, the walk passes later values this manager accounts for: those re-created,
    // inserted by this step, or deleted by a step on either stack. If another value remains after
    // that, someone else set the key since, and that change wins.
    if (item->right) {
      left = item;
      while (left && left->right &&
             (left->right->has_redone() || inserted.Contains(left->right->id) ||
              DeletedByStack(undo_, left->right->id) || DeletedByStack(redo_, left->right->id))) {
        left = left->right;
        while (left->has_redone()) left = doc_.ItemCleanStart(tr, doc_.Redone(left));
        if (left->gc()) return nullptr;
      }
      // Someone else set the key since: that change wins.
      if (left && left->right) return nullptr;
    } else {
      left = sub->second.item;
    }
    // If left lives under an older parent, the copy is placed after the new parent's current entry
    // for the key instead.
    if (left && left->parent->item != parent_item) left = sub->second.item;
  }
  // The copy gets new IDs. The old item records the link to it, and the copy is marked kept like
  // other items the stacks refer to.
  Item* redone = doc_.InsertItem(tr, left, right, parent_type, sub, Doc::CopyContent(item->content));
  doc_.SetRedone(item, redone->id);
  doc_.KeepItem(redone, true);
  return redone;
}

}  // namespace kivora::crdt::y
