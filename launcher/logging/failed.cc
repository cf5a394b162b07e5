#include "launcher/logging/failed.h"

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"

namespace wl::logging::detail {

base::Error failed(const base::Error& err, std::string_view action, std::span<const std::string_view> texts) {
  if (!err) return err;
  std::string line = "launcher: action=" + base::Quote(action);
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    line += ' ';
    line.append(texts[i]);
    line += '=';
    line += base::Quote(texts[i + 1]);
  }
  // Error texts carry outside words (Docker, servers, the page): escaped, so
  // that they can neither start a line of their own nor act on a terminal.
  // The quoted values are cut by Quote.
  if (const auto* list = base::As<formerrors::List>(err)) {
    line += " rejected: " + base::EscapeForLog(list->Text());
  } else if (base::Is(err, base::Canceled())) {
    line += " cancelled: " + base::EscapeForLog(err.Text());
  } else {
    line += " failed: " + base::EscapeForLog(err.Text());
  }
  base::LogLine(line);
  return err;
}

}  // namespace wl::logging::detail
