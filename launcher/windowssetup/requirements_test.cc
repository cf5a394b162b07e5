/*
 * Checks the version rule on bare numbers, then feeds ReadRequirements recorded script answers, so
 * no PowerShell runs. Each answer must give either the whole expected structure or the exact error
 * text.
 */
#include "launcher/windowssetup/requirements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wl::windowssetup {
namespace {

TEST(WindowsSupported, WorkstationsOfTheSupportedBuilds) {
  struct Case {
    long long product_type;
    long long build;
    bool supported;
  };
  // The builds sit beside each edge: 19044 and 19046 around 19045, and 22630 just below 22631.
  // Product types 2 and 3 fail even with builds that a workstation passes with.
  const std::vector<Case> cases = {
      {1, 19045, true},  {1, 19044, false}, {1, 19046, false}, {1, 22621, false}, {1, 22630, false},
      {1, 22631, true},  {1, 26100, true},  {2, 22631, false}, {3, 26100, false}, {3, 19045, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsSupported(c.product_type, c.build), c.supported) << c.product_type << " " << c.build;
  }
}

TEST(ReadRequirements, ReadsTheScriptsAnswer) {
  // The same text stands in the answers below: the boot time must pass through unchanged, down to
  // its seven decimals.
  const std::string kBoot = "2026-12-14T08:01:22.5000000Z";
  struct Case {
    std::string name;
    std::string output;
    std::string error;  // empty: the fields below
    WindowsSetupInfo info;
  };
  // An unsupported Windows or disabled virtualization is no error; the answer decodes and the
  // fields say so. A missing boot time and an empty one share one message. The row with "True" as
  // text shows that a wrong type is refused, not read as a boolean.
  const std::vector<Case> cases = {
      {"windows 11 with a hypervisor",
       R"({"bootID":"2026-12-14T08:01:22.5000000Z","productType":1,"buildNumber":22631,"virtualization":true})", "",
       {.boot_id = kBoot, .supported = true, .virtualization = true}},
      {"windows 10 22H2, virtualization off",
       R"({"bootID":"2026-12-14T08:01:22.5000000Z","productType":1,"buildNumber":19045,"virtualization":false})", "",
       {.boot_id = kBoot, .supported = true, .virtualization = false}},
      {"keys in another letter case",
       R"({"BOOTID":"2026-12-14T08:01:22.5000000Z","ProductType":1,"BuildNumber":26100,"Virtualization":true})", "",
       {.boot_id = kBoot, .supported = true, .virtualization = true}},
      {"a server", R"({"bootID":"2026-12-14T08:01:22.5000000Z","productType":3,"buildNumber":26100,"virtualization":true})",
       "", {.boot_id = kBoot, .supported = false, .virtualization = true}},
      {"an older windows 11",
       R"({"bootID":"2026-12-14T08:01:22.5000000Z","productType":1,"buildNumber":22621,"virtualization":true})", "",
       {.boot_id = kBoot, .supported = false, .virtualization = true}},
      {"no boot time", R"({"productType":1,"buildNumber":22631,"virtualization":true})",
       "Windows did not report when it started", {}},
      {"an empty boot time", R"({"bootID":"","productType":1,"buildNumber":22631,"virtualization":true})",
       "Windows did not report when it started", {}},
      {"virtualization as text", R"({"bootID":"x","productType":1,"buildNumber":22631,"virtualization":"True"})",
       "read Windows requirements: cannot read virtualization: a text is not a boolean", {}},
      {"no object", R"(["x"])", "read Windows requirements: the answer is no object", {}},
  };
  for (const Case& c : cases) {
    auto info = ReadRequirements(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().Text();
      // Compares the whole structure, so a field that a row does not name must keep its default.
      EXPECT_EQ(*info, c.info) << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().Text(), c.error) << c.name;
    }
  }
  // Output in the user's language instead of JSON: a PowerShell message.
  auto german = ReadRequirements("Get-CimInstance : Zugriff verweigert");
  ASSERT_FALSE(german);
  // Only the start is pinned, because the rest is the JSON parser's own reason.
  EXPECT_TRUE(german.error().Text().starts_with("read Windows requirements: ")) << german.error().Text();
}

}  // namespace
}  // namespace wl::windowssetup
