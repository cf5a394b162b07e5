#include "base/text.h"

#include <gtest/gtest.h>

namespace wl::base {
namespace {

TEST(Quote, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"C:\\Users\\ann\\.wintrope", "\"C:\\\\Users\\\\ann\\\\.wintrope\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},
      {"bad\xff", "\"bad\\xff\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// A quoted value of any length from outside is cut, never within a UTF-8
// sequence, the marker inside the quotes; the escapes come after the cut.
TEST(Quote, CutsLongValues) {
  struct Case {
    std::string name, in, out;
    size_t max = kMaxQuotedBytes;
  } cases[] = {
      {"at the limit", std::string(kMaxQuotedBytes, 'a'), "\"" + std::string(kMaxQuotedBytes, 'a') + "\""},
      {"a 4 MiB id", std::string(4 << 20, 'a'),
       "\"" + std::string(kMaxQuotedBytes, 'a') + "\xe2\x80\xa6 (cut: 4,194,304 bytes in all)\""},
      {"in a character", "ab\xc3\xa9", "\"ab\xe2\x80\xa6 (cut: 4 bytes in all)\"", 3},
      {"escaped after the cut", "a\nbcd", "\"a\\n\xe2\x80\xa6 (cut: 5 bytes in all)\"", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in, c.max), c.out) << c.name;
  EXPECT_EQ(CutText("abc", 3), "abc");
  EXPECT_EQ(CutText("ab\xc3\xa9", 3), "ab\xe2\x80\xa6 (cut: 4 bytes in all)");
}

// One line of the log: every control character is escaped, line breaks and
// tabs by name, and nothing escapes twice.
TEST(EscapeForLog, Cases) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"plain text stays", "caf\xc3\xa9 \xe2\x80\xa6 \\n", "caf\xc3\xa9 \xe2\x80\xa6 \\n"},
      {"line breaks and tabs", "a\nb\r\nc\td\re", "a\\nb\\r\\nc\\td\\re"},
      {"a colour sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a title sequence ended by BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"NUL, backspace and DEL", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f"},
      {"an 8-bit CSI as a character", "\xc2\x9b" "2J", "\\u009b2J"},
      {"invalid bytes become U+FFFD", "bad\xff end", "bad\xef\xbf\xbd end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = EscapeForLog(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(EscapeForLog(out), out) << "escaping twice changes nothing";
  }
}

// A value from outside is cut as Quote cuts it, at the same limit, before
// its escapes.
TEST(EscapeForLog, CutsLongValues) {
  struct Case {
    std::string name, in, out;
    size_t max = kMaxQuotedBytes;
  } cases[] = {
      {"at the limit", std::string(kMaxQuotedBytes, 'a'), std::string(kMaxQuotedBytes, 'a')},
      {"a 200 KB failure", std::string(200000, 'a'),
       std::string(kMaxQuotedBytes, 'a') + "\xe2\x80\xa6 (cut: 200,000 bytes in all)"},
      {"in a character", "ab\xc3\xa9", "ab\xe2\x80\xa6 (cut: 4 bytes in all)", 3},
      {"escaped after the cut", "a\nbcd", "a\\n\xe2\x80\xa6 (cut: 5 bytes in all)", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in, c.max), c.out) << c.name;
}

TEST(EscapeControls, Cases) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"plain text and its line breaks stay", "a b\n\tc\r\nd", "a b\n\tc\r\nd"},
      {"printable Unicode stays", "caf\xc3\xa9 \xe2\x80\x99 \xe2\x80\xa6 \xf0\x9f\x90\xb3", "caf\xc3\xa9 \xe2\x80\x99 \xe2\x80\xa6 \xf0\x9f\x90\xb3"},
      {"a colour sequence is shown", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a title sequence ended by BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"a lone carriage return cannot hide a line", "shown\rhidden", "shown\\x0dhidden"},
      {"NUL, backspace and DEL", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f"},
      {"an 8-bit CSI as a character", "\xc2\x9b" "2J", "\\u009b2J"},
      {"invalid bytes become U+FFFD", "bad\xff\xfe end", "bad\xef\xbf\xbd\xef\xbf\xbd end"},
      {"a sequence cut short", "cut \xe2\x80", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"an encoded surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = EscapeControls(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(ValidUtf8(out));
    EXPECT_EQ(EscapeControls(out), out) << "escaping twice changes nothing";
  }
}

TEST(English, GroupsIntegersOnly) {
  EXPECT_EQ(English("{} of {} GB", 1234567, 5), "1,234,567 of 5 GB");
  EXPECT_EQ(English("{}", -1000LL), "-1,000");
  EXPECT_EQ(English("{}", 999u), "999");
  EXPECT_EQ(English("{} {}", std::string("2026"), 2026), "2026 2,026");
  EXPECT_EQ(GroupDigits(0LL), "0");
  EXPECT_EQ(GroupDigits(-9223372036854775807LL - 1), "-9,223,372,036,854,775,808");
  EXPECT_EQ(GroupDigits(18446744073709551615ULL), "18,446,744,073,709,551,615");
}

TEST(Text, Helpers) {
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
  EXPECT_TRUE(ValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUtf8("\xc3"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(AsciiLower("AbC"), "abc");
}

TEST(Text, UnicodeSpace) {
  using namespace std::literals;
  // No-break space, ideographic space, line separator, NEL and ASCII blanks
  // around; a bad byte inside and at the end is text, not white space.
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0\xe3\x80\x80 a\xe2\x80\xa8" "b\t\xe2\x80\xa8\xc2\x85"), "a\xe2\x80\xa8" "b");
  EXPECT_EQ(TrimUnicodeSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimUnicodeSpace(" \xe2\x80\x8a "), "");  // hair space
  EXPECT_EQ(TrimUnicodeSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero-width space is not white space
  EXPECT_EQ(TrimUnicodeSpace(""), "");
  EXPECT_TRUE(HasUnicodeSpace("a\xe1\x9a\x80" "b"));  // ogham space mark
  EXPECT_TRUE(HasUnicodeSpace("a\vb"));
  EXPECT_FALSE(HasUnicodeSpace("a\xc2" "b\0c"sv));  // a cut sequence and NUL
}

// Only ASCII letters fold: a byte of a UTF-8 sequence or a symbol next to the
// letters in the code table ('@' before 'A', '[' after 'Z') stays itself.
TEST(Text, MillisecondsText) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(499'999), "0s"},
      {nanoseconds(500'000), "1ms"},
      {milliseconds(850), "850ms"},
      {milliseconds(999) + nanoseconds(500'000), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(62'500), "1m2.5s"},
      {milliseconds(60'000), "1m0s"},
      {milliseconds(3'600'000), "1h0m0s"},
      {milliseconds(3'723'004), "1h2m3.004s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-500'000), "-1ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(MillisecondsText(c.d), c.text) << c.d.count();
}

TEST(Text, CaseFolding) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"cx33", "cx33", "CX33"},
      {"@[`{", "@[`{", "@[`{"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
    EXPECT_TRUE(EqualFold(c.in, c.lower)) << c.in;
    EXPECT_TRUE(EqualFold(c.upper, c.in)) << c.in;
  }
  struct Pair {
    std::string a, b;
    bool equal;
  } pairs[] = {
      {"Payload", "PAYLOAD", true},
      {"payload", "payloads", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc3\xa9", "\xc3\x89", false},  // é and É: not ASCII
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const Pair& p : pairs) EXPECT_EQ(EqualFold(p.a, p.b), p.equal) << p.a << " " << p.b;
}

}  // namespace
}  // namespace wl::base
