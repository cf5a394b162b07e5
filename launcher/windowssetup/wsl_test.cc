/*
 * Checks the reading of wsl.exe output against tables of sample texts. Utf16 builds the bytes as
 * the program would write them, WslOutput decodes them, and the decoded texts then feed the tests
 * of CheckWSL and WslNeedsUpdate, so those two see the same kind of input as in use. CheckWSL gets
 * a scripted runner in place of a real process. Results are flattened to a word or the error's
 * text, so that one string comparison covers success and failure alike.
 */
#include "launcher/windowssetup/wsl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace wl::windowssetup {
namespace {

// The bytes wsl.exe writes: UTF-16 little-endian, optionally after a mark.
std::string Utf16(std::u16string_view text, bool bom = false) {
  // The explicit length makes the mark exactly two bytes, FF then FE, the order that says
  // little-endian.
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t c : text) {
    // Low byte first: "W" (0x0057) becomes 57 00, and it is that 00 by which WslOutput recognises
    // text without a mark.
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Several lines here hold dotted numbers that would also pass for a version, such as 5.15.167 for
// the kernel; the WSL number counts because it stands on the first line.
constexpr std::u16string_view kVersionEnglish =
    u"WSL version: 2.3.26.0\r\nKernel version: 5.15.167.4-1\r\nWSLg version: 1.0.65\r\n"
    u"MSRDC version: 1.2.5620\r\nDirect3D version: 1.611.1-81528511\r\n"
    u"DXCore version: 10.0.26100.1-240331-1435.ge-release\r\nWindows version: 10.0.22631.4460\r\n";

// Covers both ways through WslOutput: decoding as UTF-16, chosen by a mark or a zero byte, and
// passing other bytes through with just the surrounding white space removed.
TEST(WslOutput, DecodesWhatTheProgramsWrite) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // The odd-byte case has five bytes, two units and a leftover 0x41 that must not show up as a
  // letter. The emoji case goes through a surrogate pair and must come out as one four-byte
  // sequence, while a surrogate without its partner becomes EF BF BD. Expected texts are split
  // before "b" because a hex escape would otherwise take the letter in as another digit.
  const std::vector<Case> cases = {
      {"utf-16 with mark", Utf16(u"WSL version: 2.3.26.0\r\n", true), "WSL version: 2.3.26.0"},
      {"utf-16 without mark", Utf16(u"  Default Version: 2\r\n"), "Default Version: 2"},
      {"odd last byte dropped", Utf16(u"ok") + "\x41", "ok"},
      {"only a mark", Utf16(u"", true), ""},
      {"nothing", "", ""},
      {"german, utf-16", Utf16(u"WSL-Version: 2.0.14.0\r\nKernelversion: 5.15.133.1-1\r\n", true),
       "WSL-Version: 2.0.14.0\r\nKernelversion: 5.15.133.1-1"},
      {"japanese, utf-16", Utf16(u"WSL バージョン: 2.1.5.0\r\n"), "WSL バージョン: 2.1.5.0"},
      {"outside the basic plane", Utf16(u"a\U0001F600b"), "a\xF0\x9F\x98\x80" "b"},
      {"lone high surrogate", Utf16(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate at the end", Utf16(std::u16string(u"a") + char16_t(0xDC00)), "a\xEF\xBF\xBD"},
      // With WSL_UTF8=1 in its environment wsl.exe writes UTF-8.
      {"utf-8", "WSL version: 2.3.26.0\r\n", "WSL version: 2.3.26.0"},
      // PowerShell and shutdown.exe write the console's code page: CP850 "ü"
      // is one byte that is no UTF-8; it is kept as it is.
      {"console code page", "Zugriff verweigert f\x81r shutdown\r\n", "Zugriff verweigert f\x81r shutdown"},
  };
  for (const Case& c : cases) EXPECT_EQ(WslOutput(c.bytes), c.text) << c.name;
}

// Plays the two probes from a table and checks the verdict as well as which probes ran. A verdict
// of absent after "--version" must come without a "--status" run.
TEST(CheckWSL, ReadsTheProbesAnswers) {
  // Holds two markers at once, the error code and "--install"; the error code alone would settle
  // it for either probe.
  const std::string kNotInstalled = WslOutput(Utf16(
      u"The Windows Subsystem for Linux is not installed. You can install by running 'wsl.exe --install'.\r\n"
      u"For more information please visit https://aka.ms/wslinstall\r\n"
      u"Error code: Wsl/WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED\r\n",
      true));
  // The wsl.exe of older Windows knows no --version and prints its help.
  const std::string kInboxHelp = WslOutput(Utf16(
      u"Invalid command line option: --version\r\nCopyright (c) Microsoft Corporation. All rights reserved.\r\n\r\n"
      u"Usage: wsl.exe [Argument] [Options...] [CommandLine]\r\n\r\n"
      u"    --install [Options]\r\n        Install additional Windows Subsystem for Linux distributions.\r\n"));
  // Mentions "--install" although WSL is present. As "--status" output that must not count as
  // absent, and the exit code 1 that goes with it is forgiven because of
  // WSL_E_DEFAULT_DISTRO_NOT_FOUND.
  const std::string kNoDistribution = WslOutput(Utf16(
      u"Default Version: 2\r\n\r\nThe Windows Subsystem for Linux has no installed distributions.\r\n"
      u"Use 'wsl.exe --list --online' to list available distributions\r\nand 'wsl.exe --install <Distro>' to install.\r\n"
      u"Error code: Wsl/WSL_E_DEFAULT_DISTRO_NOT_FOUND\r\n"));
  // The code is written with a capital E here, while the search is for lower case, so this passes
  // only if the output is lowered first.
  const std::string kComponentOff = "Error: 0x8007019E The Windows Subsystem for Linux optional component is not enabled.";
  const std::string kStatusOk = "Default Distribution: Ubuntu\r\nDefault Version: 2";
  const std::string kVersion = WslOutput(Utf16(kVersionEnglish, true));
  // An error other than a timeout, and with empty output, so CheckWSL has to hand it back
  // unchanged.
  const base::Error kStartFailed = base::New("start wsl.exe: The system cannot find the file specified.");

  struct Case {
    std::string name;
    std::map<std::string, WslRun> runs;  // by argument; an argument not listed must not run
    std::string want;                    // "present", "absent" or the error's text
  };
  // Exit codes of -1 appear with and without an error: the older wsl.exe is judged absent from its
  // help text before the exit code is looked at, whereas "Unexpected failure" has no marker and
  // ends as a failed run. The two timeouts differ only in their output, which decides between
  // absent and the error.
  const std::vector<Case> cases = {
      {"installed with a distribution", {{"--version", {kVersion, 0, {}}}, {"--status", {kStatusOk, 0, {}}}},
       "present"},
      {"installed without a distribution",
       {{"--version", {kVersion, 0, {}}}, {"--status", {kNoDistribution, 1, {}}}}, "present"},
      {"not installed", {{"--version", {kNotInstalled, 1, {}}}}, "absent"},
      {"older wsl.exe", {{"--version", {kInboxHelp, -1, {}}}}, "absent"},
      {"component off, any letter case", {{"--version", {kComponentOff, 1, {}}}}, "absent"},
      {"status names the missing component",
       {{"--version", {kVersion, 0, {}}}, {"--status", {"Wsl/WSL_E_WSL_NOT_INSTALLED", 1, {}}}}, "absent"},
      {"status suggests installing without a distribution",
       {{"--version", {kVersion, 0, {}}}, {"--status", {"Run wsl --install --no-distribution", 1, {}}}}, "absent"},
      {"timed out while saying not installed",
       {{"--version", {kNotInstalled, -1, base::DeadlineExceeded()}}}, "absent"},
      {"timed out otherwise", {{"--version", {"", -1, base::DeadlineExceeded()}}}, "context deadline exceeded"},
      {"could not start", {{"--version", {"", -1, kStartFailed}}}, kStartFailed.Text()},
      {"started but refused, not a missing component",
       {{"--version", {kVersion, 0, {}}}, {"--status", {"Error code: Wsl/Service/E_ACCESSDENIED", 1, {}}}},
       "wsl --status failed (1): Error code: Wsl/Service/E_ACCESSDENIED"},
      // The help of --status mentions --install, which counts for --version only.
      {"status help is no verdict",
       {{"--version", {kVersion, 0, {}}}, {"--status", {"see wsl --install", 2, {}}}},
       "wsl --status failed (2): see wsl --install"},
      {"version without an exit status", {{"--version", {"Unexpected failure", -1, {}}}},
       "wsl --version failed (-1): Unexpected failure"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ran;
    // Notes the argument before looking it up, so that an unexpected run is counted too.
    auto result = CheckWSL([&](std::string_view argument) {
      ran.emplace_back(argument);
      auto it = c.runs.find(std::string(argument));
      if (it == c.runs.end()) {
        ADD_FAILURE() << c.name << ": unexpected run " << argument;
        // An empty run with exit code 0 lets the probe carry on after the failure is recorded,
        // instead of following a missing entry.
        return WslRun{};
      }
      return it->second;
    });
    // The outer test asks whether there is an answer at all, the inner one what the answer is.
    std::string got = result ? (*result ? "present" : "absent") : result.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
    // Unlisted runs already fail above; the count catches a probe that stops too early or repeats
    // a run.
    EXPECT_EQ(ran.size(), c.runs.size()) << c.name;
  }
}

// The limit is 2.1.5, and the cases sit on both sides of it in each of the three numbers.
TEST(WslNeedsUpdate, ComparesTheFirstLinesVersionWithTheOldestUsable) {
  const std::string kNoVersion = "Windows did not report its Linux support version";
  struct Case {
    std::string output;
    std::string want;  // "update", "current" or the error's text
  };
  // 2.0.14 is older although 14 > 5, since the second number has already decided; 1.9.9 is older
  // although 9 > 1 for the same reason. 2.1 fails to parse because three numbers are required, and
  // the fourth, where present, has no say. The unknown version on the first line must give the
  // error, not fall through to the kernel's 5.15.167.
  const std::vector<Case> cases = {
      {WslOutput(Utf16(kVersionEnglish, true)), "current"},
      {"WSL version: 2.1.5.0", "current"},
      {"WSL version: 2.1.5", "current"},
      {"WSL version: 2.1.4.0", "update"},
      {"WSL-Version: 2.0.14.0\nKernelversion: 5.15.133.1-1", "update"},
      {"WSL version: 1.9.9.0", "update"},
      {"WSL version: 2.2.0.0", "current"},
      {"WSL version: 10.0.0.0", "current"},
      {"WSL version: 2.1.10.0", "current"},           // numbers, not text: 10 > 5
      {"WSL version: 0002.0001.0004.0", "update"},    // leading zeros
      {"WSL version: 99999999999999999999999.0.0", "current"},  // beyond any integer type
      {"WSL version: 2.1.5.0-preview", "current"},
      {WslOutput(Utf16(u"WSL バージョン: 2.0.9.0\r\nカーネル バージョン: 5.15.133.1-1\r\n")), "update"},
      {"  \r\nWSL version: 2.4.4.0\r\n", "current"},  // surrounding blank lines
      // Only the first line counts: the kernel's version is not WSL's.
      {"WSL version: unknown\nKernel version: 5.15.167.4-1", kNoVersion},
      {"WSL version: 2.1", kNoVersion},
      {"WSL version: v2.1.5", kNoVersion},  // no word boundary before the 2
      {"", kNoVersion},
  };
  for (const Case& c : cases) {
    auto result = WslNeedsUpdate(c.output);
    std::string got = result ? (*result ? "update" : "current") : result.error().Text();
    // The output serves as the case's name, as the table has none.
    EXPECT_EQ(got, c.want) << c.output;
  }
}

}  // namespace
}  // namespace wl::windowssetup
