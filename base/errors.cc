/*
 * Builds error chains from shared nodes and searches them. Wrap and WithText put a new node in
 * front of a cause, copying its handle and not the node, so the cause keeps its identity. Is
 * follows Cause from the outermost node until an empty handle ends the walk.
 */
#include "base/errors.h"

namespace wl::base {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error ErrorNode::Cause() const { return Error(); }

bool ErrorNode::Matches(const Error&) const { return false; }

Error Error::Cause() const { return node_ ? node_->Cause() : Error(); }

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Wrap(const Error& cause, std::string_view what) {
  if (!cause) return Error();
  std::string text(what);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<WrapError>(std::move(text), cause));
}

// Unlike Wrap, an empty cause still gives an error here.
Error WithText(const Error& cause, std::string text) {
  return Error(std::make_shared<WrapError>(std::move(text), cause));
}

bool Is(const Error& err, const Error& target) {
  // Without this, two empty handles would skip the loop and compare as different.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target || e.node()->Matches(target)) return true;
  }
  return false;
}

// One node for the whole process: errors compare by identity, so a fresh node per call would never
// match.
const Error& Canceled() {
  static const Error e = New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

}  // namespace wl::base
