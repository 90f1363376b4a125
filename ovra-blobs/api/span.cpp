/*
 * Keeps spans as an immutable chain of nodes, each linked to its parent, with one thread-local
 * pointer as the current span; entering swaps that pointer and leaving puts the old one back.
 */
#include "ovra-blobs/api/span.hpp"

#include <vector>

namespace ovra_blobs {

struct Span::Node {
  std::shared_ptr<const Node> parent;
  std::string name;
  std::string fields;
};

namespace {
// The span entered on this thread (a Span::Node), kept type-erased for Entered.
thread_local std::shared_ptr<const void> t_current;
}  // namespace

Span::Span(const Span& parent, std::string name, std::string fields)
    : node_(std::make_shared<const Node>(Node{parent.node_, std::move(name), std::move(fields)})) {}

Span Span::current() {
  Span span;
  span.node_ = std::static_pointer_cast<const Node>(t_current);
  return span;
}

std::string Span::path() const {
  std::vector<const Node*> chain;
  // The walk goes from the innermost span outward, so the names are written in reverse.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty())
      out += ':';
    out += (*it)->name;
    if (!(*it)->fields.empty())
      out += '{' + (*it)->fields + '}';
  }
  return out;
}

// The earlier span is moved out before t_current is overwritten, so that the destructor can
// restore it.
Span::Entered::Entered(const Span& span) : previous_(std::move(t_current)) {
  t_current = span.node_;
}

Span::Entered::~Entered() {
  t_current = std::move(previous_);
}

}  // namespace ovra_blobs
