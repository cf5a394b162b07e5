#include "launcher/cloudprovider/cloud_config.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "system/process/process.h"
#include "testing/support/temp_dir.h"

namespace wl::cloudprovider {
namespace {

constexpr char kPublic[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake wintrope-launcher";

TEST(CloudConfig, IsTheFixedDocumentAroundTheHostKeyPair) {
  const std::string want =
      "#cloud-config\n"
      "ssh_deletekeys: true\n"
      "ssh_genkeytypes: []\n"
      "ssh_keys:\n"
      "  ed25519_private: |\n"
      "    -----BEGIN OPENSSH PRIVATE KEY-----\n"
      "    b3BlbnNzaC1rZXktdjEAAAAA\n"
      "    -----END OPENSSH PRIVATE KEY-----\n"
      "  ed25519_public: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake wintrope-launcher\n"
      "write_files:\n"
      "  - path: /etc/ssh/sshd_config.d/10-wintrope-host-key.conf\n"
      "    content: |\n"
      "      HostKey /etc/ssh/ssh_host_ed25519_key\n";
  const char* keys[] = {
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
      // White space around the key leaves no empty indented line.
      "\n  -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n\n\n",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CloudConfig(key, kPublic), want);
  }
}

std::string RunTool(const std::string& program, std::vector<std::string> args, std::string stdin_bytes, int want_exit,
                bool both_streams = false) {
  system::ProcessOptions o{.program = program, .args = std::move(args), .stdin_bytes = std::move(stdin_bytes)};
  auto r = system::RunProcess(base::Context::Background(), o);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return "";
  EXPECT_EQ(r->exit_code, want_exit) << r->stdout_bytes << r->stderr_bytes;
  return both_streams ? r->stdout_bytes + r->stderr_bytes : r->stdout_bytes;
}

// A real host key pair, as creation makes it, checked by the tools that will
// read the document and the key.
class CloudConfigWithRealKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = remotedeployment::GenerateSshKey({});
    ASSERT_TRUE(pair) << pair.error().Text();
    pair_ = *pair;
    doc_ = CloudConfig(pair_.private_key, pair_.public_key);
  }
  remotedeployment::KeyPair pair_;
  std::string doc_;
  test::TempDir dir_;
};

TEST_F(CloudConfigWithRealKey, ParsesBackAsYamlToTheSameKeys) {
  // Debian's python3-yaml, by the system's own interpreter.
  std::string out = RunTool("/usr/bin/python3",
                        {"-c",
                         "import json, sys, yaml\n"
                         "doc = sys.stdin.read()\n"
                         "assert doc.startswith('#cloud-config\\n')\n"
                         "print(json.dumps(yaml.safe_load(doc)))\n"},
                        doc_, 0);
  auto j = base::Parse(out);
  ASSERT_TRUE(j) << out;
  std::vector<std::string> top;
  for (const auto& [k, v] : j->items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"ssh_deletekeys", "ssh_genkeytypes", "ssh_keys", "write_files"}));
  EXPECT_EQ((*j)["ssh_deletekeys"], true);
  EXPECT_EQ((*j)["ssh_genkeytypes"], base::Json::array());
  EXPECT_EQ((*j)["ssh_keys"], (base::Json{{"ed25519_private", pair_.private_key}, {"ed25519_public", pair_.public_key}}));
  EXPECT_EQ((*j)["write_files"],
            base::Json::array({{{"path", "/etc/ssh/sshd_config.d/10-wintrope-host-key.conf"},
                                {"content", "HostKey /etc/ssh/ssh_host_ed25519_key\n"}}}));
  EXPECT_EQ(doc_.find(pair_.public_key), doc_.rfind(pair_.public_key));  // once
}

TEST_F(CloudConfigWithRealKey, CarriesAKeyThatSshKeygenOpensAsTheHostKeyPair) {
  // The key as cloud-init writes it: the block's lines without their indent.
  std::string key;
  size_t from = doc_.find("ed25519_private: |\n") + 19;
  size_t to = doc_.find("  ed25519_public: ");
  for (size_t at = from; at < to;) {
    size_t end = doc_.find('\n', at);
    EXPECT_EQ(doc_.substr(at, 4), "    ");
    key += doc_.substr(at + 4, end + 1 - at - 4);
    at = end + 1;
  }
  std::string path = dir_.Write("ssh_host_ed25519_key", key, 0600);
  std::string derived = RunTool("/usr/bin/ssh-keygen", {"-y", "-f", path}, "", 0);
  // ssh-keygen gives the type and key, and the comment stored in the key.
  EXPECT_EQ(derived.substr(0, derived.find_last_not_of('\n') + 1), pair_.public_key);
}

TEST_F(CloudConfigWithRealKey, PassesCloudInitsSchemaButForTheEmptyKeyTypeList) {
  // cloud-init 22.4's schema wants at least one key type; its ssh module
  // never reads the list when keys are given, and the list stays empty so
  // that it makes none of its own.
  std::string path = dir_.Write("user-data", doc_);
  std::string out = RunTool("/usr/bin/cloud-init", {"schema", "-c", path}, "", 1, true);
  EXPECT_NE(out.find("Cloud config schema errors: ssh_genkeytypes: [] is too short\n"), std::string::npos) << out;

  // The check sees a fault: the same document with a key member of the wrong type.
  std::string broken = doc_;
  broken.replace(broken.find("ssh_deletekeys: true"), 20, "ssh_deletekeys: 3");
  out = RunTool("/usr/bin/cloud-init", {"schema", "-c", dir_.Write("broken", broken)}, "", 1, true);
  EXPECT_NE(out.find("ssh_deletekeys: 3 is not of type 'boolean'"), std::string::npos) << out;
}

}  // namespace
}  // namespace wl::cloudprovider
