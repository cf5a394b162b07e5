/*
 * Checks the fallback list, the refusals with their order, and that a set option is called again
 * for each list.
 */
#include "launcher/remotedeployment/channels.h"

#include <gtest/gtest.h>

#include "testing/support/field_errors.h"

namespace wl::remotedeployment {
namespace {

TEST(Channels, OfferedAndSwitched) {
  std::vector<Channel> only_latest = OfferedChannels(nullptr);
  EXPECT_EQ(only_latest, (std::vector<Channel>{{"latest", "Latest", ""}}));
  // A base::Error that holds no error tests false, so this is the accepted switch.
  EXPECT_FALSE(CheckChannelSwitch(only_latest, "latest", false));
  EXPECT_EQ(test::FormMessage(CheckChannelSwitch(only_latest, "beta", false)),
            "This Launcher doesn't offer that release channel.");
  // The label is no substitute for the name: the comparison is exact, case included.
  EXPECT_EQ(test::FormMessage(CheckChannelSwitch(only_latest, "Latest", false)),
            "This Launcher doesn't offer that release channel.");
  EXPECT_EQ(test::FormMessage(CheckChannelSwitch(only_latest, "latest", true)),
            "Wait for setup to finish before switching release channel.");
  // A channel that is not offered is refused first, even while a setup runs.
  EXPECT_EQ(test::FormMessage(CheckChannelSwitch(only_latest, "", true)),
            "This Launcher doesn't offer that release channel.");

  // The option is asked at every use.
  int asked = 0;
  ReleaseChannels option = [&] {
    ++asked;
    return std::vector<Channel>{{"stable", "Stable", "Tested releases"}, {"beta", "Beta", ""}};
  };
  std::vector<Channel> offered = OfferedChannels(option);
  // Called only for its count: a cached list would leave asked at 1.
  OfferedChannels(option);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(OffersChannel(offered, "beta"));
  // A set option replaces the fallback and adds nothing to it.
  EXPECT_FALSE(OffersChannel(offered, "latest"));
  // The keys come out in the order of the record's kKeys.
  EXPECT_EQ(base::Dump(shell::ToJson<Channel, base::OrderedJson>(offered[0])),
            R"({"name":"stable","label":"Stable","description":"Tested releases"})");
}

}  // namespace
}  // namespace wl::remotedeployment
