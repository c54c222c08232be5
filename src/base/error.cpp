/*
 * Each New or Wrap allocates an immutable node, and Wrap links the new node to the cause's node.
 * Is then walks that chain, comparing node addresses.
 */
#include "base/error.h"

namespace kivora {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(const Error& cause, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& known) const {
  // An empty `known` matches only an empty error.
  if (known.ok()) return ok();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == known.node_.get()) return true;
  }
  return false;
}

}  // namespace kivora
