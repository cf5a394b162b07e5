/*
 * Hands web addresses and folders to a desktop opener program, turning away what fails its checks
 * before any process is started. Both public entry points validate first and then meet in Run,
 * which starts the configured program with a single argument and folds a failed start or a bad
 * exit into one error. An address goes through exactly as given, while a folder is turned into a
 * file URI.
 */
#include "system/desktop/opener.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace wl::system {
namespace {

// In bytes: 16 << 10 is 16384, and an address of exactly that size still passes.
constexpr size_t kMaxAddress = 16 << 10;

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Everything before the first colon must be made of scheme characters, so "-help" (no colon) and
// "1a:b" (starts with a digit) both give "".
std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return "";
  }
  return base::AsciiLower(url.substr(0, colon));
}

base::Error CheckWebAddress(std::string_view url) {
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    if (scheme.empty()) return base::New("only http and https addresses open in the browser; this has no scheme");
    return base::New(fmt::format("only http and https addresses open in the browser, not {}", base::Quote(scheme + ":")));
  }
  if (url.size() > kMaxAddress) return base::New("the address is too long to open");
  // Reading the bytes as unsigned keeps those from 0x80 up from turning negative where char is
  // signed; they would then compare below ' ' and be refused as blanks.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return base::New("the address holds a blank or a control character");
  }
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!base::HasPrefix(rest, "//")) return base::New("the address has no host");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return base::New("the address has no host");
  return {};
}

std::string FileUri(std::string_view absolute_path) { return "file://" + base::PercentEncode(absolute_path, "/"); }

// logger_ reads options_.log rather than the moved-from parameter, so options_ must stay declared
// before logger_.
XdgOpener::XdgOpener(XdgOpenerOptions options) : options_(std::move(options)), logger_(options_.log) {
  if (!options_.runner) options_.runner = &system::LocalProcessRunner();
}

base::Error XdgOpener::OpenURL(std::string_view url) {
  if (base::Error err = CheckWebAddress(url)) {
    // The address itself stays out of the log: it may carry a token.
    logger_.Warn("refused to open an address in the browser", {{"scheme", SchemeOf(url)}, {"error", err.Text()}});
    return base::Wrap(err, "open in the browser");
  }
  return Run("open in the browser", std::string(url));
}

base::Error XdgOpener::OpenFolder(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    logger_.Warn("refused to open a folder", {{"path", std::string(path)}, {"error", "not an absolute path"}});
    return base::New(fmt::format("open folder {}: not an absolute path", base::Quote(path)));
  }
  struct stat st;
  std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    return base::SystemError(fmt::format("open folder {}", base::Quote(path)), errno);
  }
  if (!S_ISDIR(st.st_mode)) return base::New(fmt::format("open folder {}: not a folder", base::Quote(path)));
  return Run(fmt::format("open folder {}", base::Quote(path)), FileUri(path));
}

base::Error XdgOpener::Run(std::string_view what, const std::string& argument) {
  system::ProcessOptions po;
  po.program = options_.program;
  po.args = {argument};
  po.stdout_cap = 4096;
  po.stderr_cap = 4096;
  base::ScopedContext limited = base::WithTimeout(base::Context::Background(), options_.timeout);
  // Failure comes in two layers: no result means the run itself could not be carried out, while
  // result->error describes how a started program ended, and only then is there stderr text to
  // add.
  auto result = options_.runner->Run(limited.ctx(), po);
  if (!result) return base::Wrap(result.error(), what);
  if (result->error) {
    std::string detail(base::TrimSpace(result->stderr_bytes));
    base::Error err = base::Wrap(result->error, fmt::format("{}: {}", what, options_.program));
    if (!detail.empty()) err = base::WithText(err, err.Text() + ": " + base::EscapeForLog(detail));
    return err;
  }
  return {};
}

}  // namespace wl::system
