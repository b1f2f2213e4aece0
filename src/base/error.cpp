/*
 * Builds errors as chains of immutable shared nodes. New starts a chain, Wrapping puts a node in
 * front of an existing one, and is() walks the chain comparing node addresses, so identity rather
 * than text decides a match. wrap and osError assemble the text first; ENOENT is chained onto the
 * ErrNotExist sentinel.
 */
#include "base/error.h"

#include <cerrno>

namespace ovra {

namespace {
// Lets message() return a const reference even when there is no node.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrapping(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::message() const { return node_ ? node_->text : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error; the loop below never visits a null node.
  if (!target.node_) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error::Wrapping(std::move(text), std::move(cause));
}

const Error ErrNotExist = Error::New("file does not exist");

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(errnoText(errnum));
  if (errnum == ENOENT) return Error::Wrapping(std::move(text), ErrNotExist);
  return Error::New(std::move(text));
}

}  // namespace ovra
