#pragma once
// Error values with a cause chain, the C++ form of "context: %w" wrapping.
// An empty Error means success. Errors made by New are sentinels: Is()
// walks the chain and compares identity, so `err.Is(ErrNotExist)` works on
// any wrapped form.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk::utils {

// One link of an error chain. Subclass it for errors that carry fields, and
// override Matches to be recognised as a sentinel (e.g. a NoSuchIDError
// that answers Is(ErrNoSuchID)).
struct ErrorNode {
  virtual ~ErrorNode() = default;
  std::string text;                       // full text of this link, cause included
  std::shared_ptr<const ErrorNode> cause;  // next link, or none
  virtual bool Matches(const ErrorNode& target) const { return this == &target; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A new error (a sentinel when kept in a named constant).
  static Error New(std::string text);
  // "context: cause"; wrapping no error gives no error.
  static Error Wrap(std::string_view context, const Error& cause);
  // A link with its own text that keeps `cause` for Is()/As() (the "%w"
  // placed anywhere in a message).
  static Error WithCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The whole text; empty for no error.
  const std::string& message() const;
  std::string what() const { return message(); }

  // True when this error or any of its causes matches `target`.
  bool Is(const Error& target) const;
  // First link of the chain of dynamic type T, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }
  const std::shared_ptr<const ErrorNode>& node() const { return node_; }
  Error Cause() const { return node_ ? Error(node_->cause) : Error(); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

inline bool operator==(const Error& a, const Error& b) { return a.node() == b.node(); }

// A raised failure that keeps its Error for Is()/As() tests.
class Exception : public std::runtime_error {
 public:
  explicit Exception(Error err) : std::runtime_error(err.message()), err_(std::move(err)) {}
  explicit Exception(const std::string& text) : Exception(Error::New(text)) {}
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// Turns any caught exception into an Error (for the capture of raised
// failures at the top of threads and callbacks).
Error ErrorFromException(std::exception_ptr ep);

// Either a value or an error; the value is absent when the error is set.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::move(std::get<0>(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  void check() const {
    if (!ok()) throw Exception(std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

}  // namespace vesk::utils
