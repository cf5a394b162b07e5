// Errors as values. An Error is a shared handle to an immutable node; the empty
// handle means "no error". Nodes chain to their cause, so a typed error (a
// field-error list, a Docker classification) is found again through any number
// of wrappings, as the same object.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace wl::base {

class Error;

// One link of an error chain. Subclass it for errors that callers recognise by
// type; keep subclasses immutable, since one node may be shared across threads.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The whole text of this error, causes included.
  virtual std::string Text() const = 0;
  // The wrapped error, or an empty Error.
  virtual Error Cause() const;
  // Whether this error also stands for target, a sentinel that is not in its
  // chain (an error that is a kind of a sentinel but wraps another cause).
  virtual bool Matches(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // "" for no error.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  Error Cause() const;
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Identity, not text: two errors are equal only when they are the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed text.
Error New(std::string text);
// "what: " followed by the cause's text; unwraps to the cause. A null cause
// gives a null error, so `return Wrap(Do(), "do")` passes success through.
Error Wrap(const Error& cause, std::string_view what);
// An error whose whole text is given; unwraps to the cause (for texts where the
// cause is not at the end).
Error WithText(const Error& cause, std::string text);

// True when err or any error it wraps is the same node as target, or
// Matches it.
bool Is(const Error& err, const Error& target);

// The first node of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (auto* t = dynamic_cast<const T*>(e.node())) return t;
  }
  return nullptr;
}

// The same, keeping the handle, for callers that hold on to the typed error.
template <class T>
std::shared_ptr<const T> AsShared(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (auto t = std::dynamic_pointer_cast<const T>(e.shared())) return t;
  }
  return nullptr;
}

// The end of a context: the caller cancelled, or the time limit ran out. The
// two are kept apart because a cancelled call is logged differently.
const Error& Canceled();
const Error& DeadlineExceeded();

// The value of a fallible call, or why there is none. A class of its own, not
// an alias, so that the compiler flags every call whose result is dropped; it
// is used as std::expected is (`if (!r) return Fail(r.error());`, `*r`, `r->`).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Expected = std::expected<T, Error>;

 public:
  using Expected::Expected;
  Result() = default;
  // What the monadic members of std::expected (and_then, transform) give back.
  Result(Expected e) : Expected(std::move(e)) {}

  // Without it std::expected's comparison with a plain value would take the
  // other Result as that value.
  template <class U>
  friend bool operator==(const Result& a, const Result<U>& b) {
    return static_cast<const Expected&>(a) == static_cast<const std::expected<U, Error>&>(b);
  }
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(New(std::move(text))); }

}  // namespace wl::base
