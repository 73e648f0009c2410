/*
 * Builds and searches chains of error nodes held by shared pointer, so a wrapped error shares its
 * cause instead of copying it, and the identity of a sentinel survives wrapping.
 */
#include "utils/error.h"

namespace vesk::utils {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<ErrorNode>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  auto n = std::make_shared<ErrorNode>();
  n->text.reserve(context.size() + 2 + cause.message().size());
  n->text.append(context).append(": ").append(cause.message());
  n->cause = cause.node();
  return Error(std::move(n));
}

// Unlike Wrap, this yields an error even when cause is empty.
Error Error::WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<ErrorNode>();
  n->text = std::move(text);
  n->cause = cause.node();
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_ ? node_->text : kEmpty; }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; without this line the loop would dereference a
  // null node.
  if (!target.node_) return !node_;
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->Matches(*target.node_)) return true;
  }
  return false;
}

Error ErrorFromException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Exception& e) {
    // This handler must come before the one for std::exception, a base of Exception, or the chain
    // would be reduced to its text.
    return e.error();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

}  // namespace vesk::utils
