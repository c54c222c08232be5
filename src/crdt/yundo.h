// Undo and redo of one origin's transactions, with Yjs's semantics: every
// captured transaction is one step; undoing deletes what the step inserted
// and re-creates what it deleted (items the step deleted are kept from
// garbage collection while a step refers to them); a step whose changes were
// all overridden by others is skipped.
#pragma once

#include <any>
#include <functional>
#include <unordered_set>
#include <vector>

#include "crdt/ydoc.h"

namespace kivora::crdt::y {

class UndoManager {
 public:
  struct Options {
    // Which transactions to record (besides this manager's own undo/redo).
    std::function<bool(const Transaction&)> capture;
    // The origin of the transactions that Undo and Redo run.
    std::any undo_origin;
    // Oldest steps beyond this many are dropped (0: no limit), so that what
    // they kept can be collected.
    size_t max_steps = 0;
    // Collect what a dropped step kept right away (Yjs only stops keeping it).
    bool collect_released = true;
  };
  UndoManager(Doc& doc, std::vector<Type*> scope, Options opts);
  ~UndoManager();
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;

  // Both return whether a step changed the document.
  bool Undo();
  bool Redo();
  size_t undo_size() const { return undo_.size(); }
  size_t redo_size() const { return redo_.size(); }

 private:
  struct Step {
    IdSet insertions;
    IdSet deletions;
  };
  void AfterTransaction(Transaction& tr);
  bool Pop(std::vector<Step>& stack);
  Item* RedoItem(Transaction& tr, Item* item, const std::unordered_set<Item*>& redo_items, const IdSet& inserted);
  bool InScope(const Item* item) const;
  bool DeletedByStack(const std::vector<Step>& stack, ID id) const;
  void Release(Transaction& tr, const Step& step);

  Doc& doc_;
  std::vector<Type*> scope_;
  Options opts_;
  std::vector<Step> undo_;
  std::vector<Step> redo_;
  bool undoing_ = false;
  bool redoing_ = false;
  int listener_ = 0;
};

}  // namespace kivora::crdt::y
