// Created servers handed to the real manager over temporary files: what is
// saved, trusted and recorded at each step, and what survives a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "launcher/remotedeployment/host_trust.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs a real Manager over files beneath dir_. The directory and both key pairs last for the whole
// test, so destroying one manager and calling Make again acts as a restart: the second knows only
// what the first wrote.
class ProvisionedTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Make() {
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("config/remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .dial = [](const base::Context&, const Request&, const HostKeyCallback&,
                   const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
          // Registering, addressing and looking up created servers work on saved data alone, so a
          // dial fails the test even if the manager would cope with the error.
          ADD_FAILURE() << "nothing dials a server here";
          return base::Fail("no dial");
        },
        .logger = [](std::string_view) {},
        .key_directory = dir_.Join("home/.ssh"),
        .resolve_release = [](const base::Context&, std::string_view, std::string_view) -> base::Result<Release> {
          return base::Fail("no releases here");
        },
    });
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  // Reads the trust file from disk and not through the manager, so the expectations cover what was
  // really stored.
  TrustMap Trusted() {
    base::Result<TrustMap> t = ReadTrust(dir_.Join("config/remote-host-trust.json"));
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : TrustMap{};
  }
  Request Created(std::string address) {
    // The port is fixed at 22, which is why the trusted endpoints expected below end in ":22".
    return Request{.address = std::move(address), .port = "22", .user = "root", .method = "key",
                   .private_key = login_.private_key, .dedicated = true};
  }
  // The host key line as a key tool writes it, comment included.
  std::string HostLine() const { return host_.public_key; }
  // Parsing the line and printing it again drops the comment. RegisterProvisioned stores the host
  // key in this same form.
  std::string Normalised() const { return ParseKeyLine(host_.public_key)->KeyLine(); }

  wl::test::TempDir dir_;
  KeyPair login_ = MakeKey();
  KeyPair host_ = MakeKey();
};

TEST_F(ProvisionedTest, ServerWithoutAddressIsTrustedOnceItHasOne) {
  std::unique_ptr<Manager> m = Make();
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  // RegisterProvisioned ends the adding begun here, hence the empty Adding() below.
  ASSERT_FALSE(m->StartAdding("hetzner"));
  base::Result<std::string> id = m->RegisterProvisioned(Created(""), HostLine(), "hetzner");
  ASSERT_TRUE(id) << id.error().Text();

  // Trust is kept per endpoint, and a server without an address has none yet, so nothing may be
  // written so far.
  EXPECT_TRUE(Trusted().empty());
  EXPECT_EQ(m->Draft().id, *id);
  // Validation ran with a placeholder in the address, which must be cleared again before the
  // request is saved.
  EXPECT_EQ(m->Draft().request.address, "");
  EXPECT_EQ(m->Draft().request.user, "root");
  EXPECT_EQ(m->Adding(), "");
  SetupStatus s = m->SetupStatus(*id);
  EXPECT_EQ(s.state, "creating");
  EXPECT_EQ(s.phase, "create");
  EXPECT_EQ(s.message, "Creating your server…");
  EXPECT_EQ(s.cloud_provider, "hetzner");
  EXPECT_EQ(s.host_key, Normalised());
  EXPECT_THAT(s.host_key, Not(HasSubstr("wintrope-launcher")));

  // The host key is not passed again: ServerAddressed takes it from the setup record that
  // RegisterProvisioned wrote.
  ASSERT_FALSE(m->ServerAddressed(*id, "203.0.113.7"));
  EXPECT_EQ(Trusted(), (TrustMap{{"203.0.113.7:22", Normalised()}}));
  EXPECT_EQ(m->Draft().request.address, "203.0.113.7");
  EXPECT_EQ(m->SetupStatus(*id).state, "creating");

  // Not started in this run: the record waits for Connect, no worker runs.
  ASSERT_FALSE(m->ServerStarted(*id, false));
  s = m->SetupStatus(*id);
  EXPECT_EQ(s.phase, "connect");
  EXPECT_EQ(s.state, "disconnected");  // "running" with no worker following it
  EXPECT_FALSE(s.unconfirmed);
}

TEST_F(ProvisionedTest, ServerWithAddressIsTrustedAtOnce) {
  std::unique_ptr<Manager> m = Make();
  // With the address known, the key is trusted under the same lock and just before the server is
  // saved, without a call to ServerAddressed.
  base::Result<std::string> id = m->RegisterProvisioned(Created("198.51.100.4"), HostLine(), "digitalocean");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(Trusted(), (TrustMap{{"198.51.100.4:22", Normalised()}}));
  EXPECT_EQ(m->SetupStatus(*id).cloud_provider, "digitalocean");
  EXPECT_FALSE(m->SetupStatus(*id).unconfirmed);

  // A later address replaces what the endpoint trusted.
  ASSERT_FALSE(m->ServerAddressed(*id, "198.51.100.5"));
  EXPECT_EQ(Trusted().at("198.51.100.5:22"), Normalised());
  EXPECT_EQ(m->Draft().request.address, "198.51.100.5");
}

TEST_F(ProvisionedTest, RefusedRegistrationsSaveNothing) {
  struct Case {
    const char* name;
    Request request;
    std::string host_key;
    std::string error;  // text prefix, or field messages
    bool field_errors;
  } cases[] = {
      {"host key unparsable", Created("203.0.113.7"), "not a key", "invalid host key for a created server: ", false},
      {"address refused", Created("http://203.0.113.7/"), HostLine(),
       "address|Enter an IP address or hostname, without a URL or port.", true},
      {"no sign-in key", Request{.port = "22", .user = "root", .method = "key", .dedicated = true}, HostLine(),
       "privateKey|Choose or paste your private SSH key.", true},
  };
  std::unique_ptr<Manager> m = Make();
  // One manager serves all the cases, so this id has to outlast every refusal.
  const std::string before = m->Draft().id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> id = m->RegisterProvisioned(c.request, c.host_key, "hetzner");
    ASSERT_FALSE(id);
    if (c.field_errors) {
      // The case without a sign-in key has no address either, yet only the key is reported,
      // because the placeholder passes the address check.
      EXPECT_EQ(test::FieldMessages(id.error()), c.error);
    } else {
      EXPECT_THAT(id.error().Text(), StartsWith(c.error));
    }
    // The host key is parsed and the request validated before the first write, so a refusal has
    // nothing to undo.
    EXPECT_TRUE(Trusted().empty());
    EXPECT_EQ(m->Draft().id, before);
    EXPECT_TRUE(m->Servers().empty());
  }
}

TEST_F(ProvisionedTest, AddressingNeedsACreatedServerAndAValidAddress) {
  std::unique_ptr<Manager> m = Make();
  base::Result<std::string> typed =
      m->Register("", Request{.address = "192.0.2.10", .port = "22", .user = "admin", .method = "password",
                              .password = "pw"});
  ASSERT_TRUE(typed) << typed.error().Text();
  base::Result<std::string> id = m->RegisterProvisioned(Created(""), HostLine(), "hetzner");
  ASSERT_TRUE(id);

  EXPECT_EQ(m->ServerAddressed("nobody", "203.0.113.7").Text(), "no created server \"nobody\" to address");
  // This server exists but was typed in by hand, so no host key was recorded for it and it gets
  // the same answer as an unknown id.
  EXPECT_EQ(m->ServerAddressed(*typed, "203.0.113.7").Text(),
            "no created server \"" + *typed + "\" to address");
  // The new address is validated before trust and sign-in are written, so the server keeps its
  // empty address and can be addressed again.
  EXPECT_EQ(test::FieldMessages(m->ServerAddressed(*id, "203.0.113.7:22")),
            "address|Enter an IP address or hostname, without a URL or port.");
  EXPECT_TRUE(Trusted().empty());
  EXPECT_EQ(m->Draft().request.address, "");
}

TEST_F(ProvisionedTest, FoundAgainByItsHostKeyAfterARestart) {
  // Declared outside the block because the first manager is destroyed at its end, before the
  // second one opens the same files.
  std::string id;
  {
    std::unique_ptr<Manager> m = Make();
    base::Result<std::string> made = m->RegisterProvisioned(Created("203.0.113.7"), HostLine(), "hetzner");
    ASSERT_TRUE(made);
    id = *made;
    // A second server of the same provider, with another host key and no address, which the
    // searches below have to pass over.
    ASSERT_TRUE(m->RegisterProvisioned(Created(""), MakeKey().public_key, "hetzner"));
  }
  std::unique_ptr<Manager> m = Make();
  // The same key under another comment. ProvisionedWith compares parsed keys and not text, so it
  // still has to match.
  const std::string other_comment = Normalised().substr(0, Normalised().size() - 1) + " someone@else";
  EXPECT_EQ(m->ProvisionedWith("hetzner", HostLine()), id);
  EXPECT_EQ(m->ProvisionedWith("hetzner", other_comment), id);
  EXPECT_EQ(m->ProvisionedWith("digitalocean", HostLine()), "");
  EXPECT_EQ(m->ProvisionedWith("hetzner", MakeKey().public_key), "");
  // A line that cannot be parsed counts as no match, not as an error.
  EXPECT_EQ(m->ProvisionedWith("hetzner", "ssh-ed25519 !!!"), "");
  // By its saved address too, for the records that lost their host key.
  EXPECT_EQ(m->ProvisionedAt("hetzner", "203.0.113.7"), id);
  EXPECT_EQ(m->ProvisionedAt("digitalocean", "203.0.113.7"), "");
  EXPECT_EQ(m->ProvisionedAt("hetzner", "203.0.113.8"), "");
  // The second server is saved with an empty address, so without the early return in ProvisionedAt
  // this search would find it.
  EXPECT_EQ(m->ProvisionedAt("hetzner", ""), "");
  // A server of the user's own at that address is no created one.
  ASSERT_TRUE(m->Register("", {.address = "198.51.100.4", .port = "22", .user = "root", .method = "password",
                               .password = "pw"}));
  // Only servers whose setup record names the provider are considered, whatever their address.
  EXPECT_EQ(m->ProvisionedAt("hetzner", "198.51.100.4"), "");
}

TEST_F(ProvisionedTest, FailedCreationIsShownButNeverRevivesAForgottenServer) {
  std::unique_ptr<Manager> m = Make();
  base::Result<std::string> id = m->RegisterProvisioned(Created("203.0.113.7"), HostLine(), "hetzner");
  ASSERT_TRUE(id);
  ASSERT_FALSE(m->CreationFailed(*id, "Hetzner didn’t start your server.", "gone"));
  SetupStatus s = m->SetupStatus(*id);
  EXPECT_EQ(s.state, "failed");
  // CreationFailed changes a copy of the record and sets only state, message and details, so the
  // phase is still the one from registration.
  EXPECT_EQ(s.phase, "create");
  EXPECT_EQ(s.message, "Hetzner didn’t start your server.");
  EXPECT_EQ(s.details, "gone");

  ASSERT_FALSE(m->Forget(*id));
  // The report comes after Forget erased the record. Storing it would bring back a server the user
  // has dropped, so it must be refused.
  EXPECT_EQ(m->CreationFailed(*id, "late", "").Text(), "no created server \"" + *id + "\" to report on");
  EXPECT_EQ(m->SetupStatus(*id).state, "idle");
  // The entry has to be gone from the file as well, or a restart would load it again.
  EXPECT_EQ(base::ReadFile(dir_.Join("state/server_setup.json")).value_or(""), "{}");
  EXPECT_EQ(m->ServerAddressed(*id, "203.0.113.8").Text(), "no created server \"" + *id + "\" to address");
  // No other saved server uses this endpoint, so Forget drops its host key too.
  EXPECT_TRUE(Trusted().empty());
}

}  // namespace
}  // namespace wl::remotedeployment
