#include "launcher/windowssetup/quoting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wl::windowssetup {
namespace {

// The C runtime's reading of a command line (what CommandLineToArgvW does):
// 2n backslashes and a quote give n backslashes and toggle quoting, 2n+1
// give n and a literal quote, other backslashes are literal; blanks and tabs
// outside quotes end an argument.
std::vector<std::string> ParseCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      any = true;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      any = true;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (any) args.push_back(current);
      current.clear();
      any = false;
      ++i;
      continue;
    }
    current += c;
    any = true;
    ++i;
  }
  if (any) args.push_back(current);
  return args;
}

TEST(WindowsArgEscape, WritesOneArgumentThatReadsBackWhole) {
  struct Case {
    std::string arg;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {R"(C:\Wintrope\launcher.exe)", R"(C:\Wintrope\launcher.exe)"},
      {R"(C:\Program Files\Wintrope Launcher\launcher.exe)", R"("C:\Program Files\Wintrope Launcher\launcher.exe")"},
      {"", R"("")"},
      // The closing quote must not be escaped by a trailing backslash.
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {"tab\there", "\"tab\there\""},
      {R"(\\server\share\x)", R"(\\server\share\x)"},
      {R"(C:\Users\O’Brien\AppData\Local\Programs\launcher.exe)", R"(C:\Users\O’Brien\AppData\Local\Programs\launcher.exe)"},
  };
  for (const Case& c : cases) {
    std::string escaped = WindowsArgEscape(c.arg);
    EXPECT_EQ(escaped, c.escaped) << c.arg;
    // Read back beside a second argument, as the run-once entry is.
    EXPECT_EQ(ParseCommandLine(escaped + " --resume-setup"), (std::vector<std::string>{c.arg, "--resume-setup"}))
        << c.arg;
  }
}

// A PowerShell single-quoted literal read back: it ends at an unpaired one of
// the five single quotation marks; a paired one stands for itself.
std::string ReadPsLiteral(std::string_view text, size_t* end) {
  auto mark_at = [&](size_t i) -> size_t {
    if (text[i] == '\'') return 1;
    if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      return 3;
    }
    return 0;
  };
  EXPECT_EQ(mark_at(0), 1u);
  std::string out;
  for (size_t i = 1; i < text.size();) {
    if (size_t n = mark_at(i)) {
      if (i + n < text.size() && mark_at(i + n)) {
        out.append(text.substr(i, n));
        i += n + mark_at(i + n);
        continue;
      }
      *end = i + n;
      return out;
    }
    out += text[i++];
  }
  *end = std::string_view::npos;
  return out;
}

TEST(PsSetupQuote, NoQuotationMarkEndsTheLiteral) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {R"(C:\Program Files\Docker\Docker\Docker Desktop.exe)", R"('C:\Program Files\Docker\Docker\Docker Desktop.exe')"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"O’Brien", "'O’’Brien'"},
      {"‘left", "'‘‘left'"},
      {"low‚9", "'low‚‚9'"},
      {"‛reversed", "'‛‛reversed'"},
      // A folder name made to end the literal and run a command.
      {"x’; Remove-Item -Recurse C:\\; ’", "'x’’; Remove-Item -Recurse C:\\; ’’'"},
      {"“double” stays", "'“double” stays'"},
  };
  for (const Case& c : cases) {
    std::string quoted = PsSetupQuote(c.text);
    EXPECT_EQ(quoted, c.quoted) << c.text;
    size_t end = 0;
    EXPECT_EQ(ReadPsLiteral(quoted, &end), c.text) << c.text;
    EXPECT_EQ(end, quoted.size()) << c.text << ": the literal ends early";
  }
}

TEST(ResumeCommand, ProgramThenTheResumeArgumentWithinTheEntrysLength) {
  EXPECT_EQ(ResumeCommand(R"(C:\Users\Ann\AppData\Local\Programs\Wintrope Launcher\Wintrope Launcher.exe)"),
            base::Result<std::string>(
                R"("C:\Users\Ann\AppData\Local\Programs\Wintrope Launcher\Wintrope Launcher.exe" --resume-setup)"));
  const std::string suffix = " --resume-setup";
  const std::string longest = "C:\\" + std::string(260 - suffix.size() - 3, 'a');
  ASSERT_EQ(ResumeCommand(longest).value_or("").size(), 260u);
  auto too_long = ResumeCommand(longest + "a");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(),
            "the Launcher path is too long to resume setup after a restart; install Launcher in its default location");
}

}  // namespace
}  // namespace wl::windowssetup
