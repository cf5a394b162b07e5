/*
 * Wraps a log handler so that records whose message starts with kCallFailurePrefix vanish and the
 * rest reach the wrapped handler.
 */
#include "launcher/logging/quieter.h"

#include "base/text.h"

namespace wl::logging {
namespace {

class Quieter final : public base::Handler {
 public:
  explicit Quieter(std::shared_ptr<base::Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(base::Level level) const override { return handler_->Enabled(level); }

  base::Error Handle(const base::Record& record) override {
    // Dropping counts as success: the caller gets an empty Error although nothing was written.
    if (base::HasPrefix(record.message, kCallFailurePrefix)) return base::Error();
    return handler_->Handle(record);
  }

  // The derived handler is wrapped again; returned bare, it would write the records this one
  // drops.
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr> attrs) override {
    return std::make_shared<Quieter>(handler_->WithAttrs(std::move(attrs)));
  }

  std::shared_ptr<base::Handler> WithGroup(std::string name) override {
    return std::make_shared<Quieter>(handler_->WithGroup(std::move(name)));
  }

 private:
  std::shared_ptr<base::Handler> handler_;
};

}  // namespace

std::shared_ptr<base::Handler> WithoutCallFailures(std::shared_ptr<base::Handler> handler) {
  return std::make_shared<Quieter>(std::move(handler));
}

}  // namespace wl::logging
