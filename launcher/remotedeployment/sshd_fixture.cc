#include "launcher/remotedeployment/sshd_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "system/process/process.h"

namespace wl::remotedeployment::test {
namespace {

std::string Read(std::string_view name) {
  base::Result<std::string> r = base::ReadFile(std::string(WL_SSHD_STATE) + "/" + std::string(name));
  if (!r) ADD_FAILURE() << "the loopback sshd is not set up: " << r.error().Text();
  return r ? *r : std::string();
}

}  // namespace

std::string Sshd::Port() { return std::string(base::TrimSpace(Read("port"))); }
std::string Sshd::ClientKey() { return Read("keys/client"); }
std::string Sshd::Log() { return Read("log"); }

std::string Sshd::Password(std::string_view user) {
  std::istringstream lines(Read("passwords"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(std::string(user) + " ")) return line.substr(user.size() + 1);
  }
  ADD_FAILURE() << "no password for " << user;
  return {};
}

PublicKey Sshd::HostKey(std::string_view name) {
  base::Result<PublicKey> key = ParseKeyLine(Read(fmt::format("hk_{}.pub", name)));
  if (!key) ADD_FAILURE() << key.error().Text();
  return key ? *key : PublicKey{};
}

void Sshd::Control(std::string_view args) {
  std::vector<std::string> argv;
  std::istringstream words{std::string(args)};
  for (std::string w; words >> w;) argv.push_back(w);
  base::Result<system::ProcessResult> r =
      system::RunProcess(base::Context::Background(), {.program = WL_SSHD_SCRIPT, .args = argv});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->error) << "sshd.sh " << args << ": " << r->error.Text() << "\n" << r->stderr_bytes;
}

DialRequest Sshd::Request(std::string_view user) {
  DialRequest r{.address = "127.0.0.1", .port = Port(), .user = std::string(user)};
  if (user == kRoot || user == kNoPasswordSudoUser) {
    r.method = "key";
    r.private_key = ClientKey();
  } else {
    r.method = "password";
    r.password = Password(user);
  }
  return r;
}

HostKeyCallback AcceptAny(PublicKey* seen) {
  return [seen](std::string_view, std::string_view, const PublicKey& key) {
    if (seen != nullptr) *seen = key;
    return base::Error();
  };
}

}  // namespace wl::remotedeployment::test
