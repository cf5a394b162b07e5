/*
 * Gathers the distribution, kernel and memory of a Linux machine into labelled lines and one
 * error. ReadHostSystemFrom reads the sources in a fixed order and hands the file texts to
 * PrettyName and MemoryText, which work on text alone and so can be tested with made-up input.
 * Both split it with Lines, whose views point into the caller's text, so that text must outlive
 * them. A part that fails does not stop the ones after it.
 */
#include "launcher/deployment/host_system.h"

#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace wl::deployment {
namespace {

// The files are a few hundred bytes; anything near this is not theirs.
constexpr size_t kFileCap = 64 << 10;

// The lines of text, without their line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    // With no line feed left, lf is npos and lf + 1 would wrap to 0: nothing would be removed and
    // the loop would not end.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return out;
}

// A value of os-release: double quotes with backslash escapes, single quotes
// taken literally, or a bare word.
std::string Unquote(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) return std::string(v);
  const char quote = v.front();
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // The first unescaped closing quote ends the value and the rest is dropped. If it is missing,
    // the value runs to the end of the line.
    if (c == quote) break;
    // A backslash goes only before one of these four characters: \$ gives $, while \x keeps both.
    if (quote == '"' && c == '\\' && i + 1 < v.size() &&
        std::string_view("\\\"$`").find(v[i + 1]) != std::string_view::npos) {
      c = v[++i];
    }
    out += c;
  }
  return out;
}

std::optional<long long> MeminfoKb(std::string_view meminfo, std::string_view key) {
  for (std::string_view line : Lines(meminfo)) {
    // The colon must follow the key directly, so MemTotal does not match MemTotalX. The size test
    // keeps the index in range.
    if (!base::HasPrefix(line, key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view v = base::TrimSpace(line.substr(key.size() + 1));
    long long kb = 0;
    // from_chars skips no blanks, hence the trim, and stops at the first non-digit: "1024 kB"
    // gives 1024.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), kb);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    return kb;
  }
  return std::nullopt;
}

}  // namespace

std::string PrettyName(std::string_view os_release) {
  std::optional<std::string> name;
  for (std::string_view line : Lines(os_release)) {
    line = base::TrimSpace(line);
    // A later assignment wins, as in the shell that the format follows.
    if (base::HasPrefix(line, "PRETTY_NAME=")) name = Unquote(line.substr(12));
  }
  // A last assignment that is empty also gives the default, even after a non-empty one.
  return name && !name->empty() ? *name : "Linux";
}

base::Result<std::string> MemoryText(std::string_view meminfo) {
  std::optional<long long> total = MeminfoKb(meminfo, "MemTotal");
  if (!total) return base::Fail("no MemTotal in the kernel's memory count");
  std::string text = base::English("{} kB total", *total);
  if (std::optional<long long> available = MeminfoKb(meminfo, "MemAvailable")) {
    text += base::English(", {} kB available", *available);
  }
  return text;
}

HostSystem ReadHostSystemFrom(const base::Context& ctx, const HostSystemFiles& files) {
  if (base::Error e = ctx.Err()) return {"", e};
  std::string text;
  base::Error failure;
  // A lone failure is kept as it is; a further one is joined to it by text in a new error.
  auto fail = [&failure](const base::Error& e) { failure = failure ? base::New(failure.Text() + "; " + e.Text()) : e; };
  auto line = [&text](std::string_view label, std::string_view value) {
    text += (text.empty() ? "" : "\n") + std::string(label) + ": " + std::string(value);
  };

  if (base::Result<std::string> os = base::ReadRegularFile(files.os_release, kFileCap)) {
    line("Distribution", PrettyName(*os));
  } else {
    fail(base::Wrap(os.error(), "read the distribution"));
  }
  struct utsname u;
  if (::uname(&u) == 0) {
    line("Kernel", std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine);
  } else {
    fail(base::SystemError("read the kernel", errno));
  }
  base::Result<std::string> meminfo = base::ReadRegularFile(files.meminfo, kFileCap);
  // An unreadable file and a text without a total both end up in memory, so both get the same
  // prefix below.
  base::Result<std::string> memory =
      meminfo ? MemoryText(*meminfo) : base::Result<std::string>(base::Fail(meminfo.error()));
  if (memory) {
    line("Memory", *memory);
  } else {
    fail(base::Wrap(memory.error(), "read the memory"));
  }
  return {text, failure};
}

HostSystem ReadHostSystem(const base::Context& ctx) { return ReadHostSystemFrom(ctx, HostSystemFiles{}); }

}  // namespace wl::deployment
