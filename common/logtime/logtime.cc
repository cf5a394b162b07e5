/*
 * Puts the current time and a blank before each write and hands the joined text to the wrapped
 * writer in one call.
 */
#include "common/logtime/logtime.h"

#include <string>

namespace wl::logtime {
namespace {

class StampingWriter final : public base::Writer {
 public:
  StampingWriter(base::Writer& out, Now now) : out_(out), now_(std::move(now)) {}

  base::WriteResult Write(std::string_view bytes) override {
    std::string buf = base::Rfc3339Millis(now_());
    buf += ' ';
    size_t prefix = buf.size();
    buf.append(bytes);
    auto [n, err] = out_.Write(buf);
    // A short write that ends inside the prefix counts as 0: with n 3 and prefix 25 the unsigned
    // subtraction would wrap.
    return {n > prefix ? n - prefix : 0, std::move(err)};
  }

 private:
  base::Writer& out_;
  Now now_;
};

}  // namespace

std::unique_ptr<base::Writer> NewWriter(base::Writer& out, Now now) {
  return std::make_unique<StampingWriter>(out, std::move(now));
}

}  // namespace wl::logtime
