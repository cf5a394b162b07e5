/*
 * Runs ssh-keygen as a child process and hands back its exit code and output. A run that gives no
 * result fails the current test and returns exit code -1, so callers' checks for 0 fail too.
 */
#include "launcher/remotedeployment/ssh_keygen_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/context.h"
#include "system/process/process.h"

namespace wl::remotedeployment {

KeygenRun RunKeygen(std::vector<std::string> args) {
  auto run = system::RunProcess(base::Context::Background(),
                                system::ProcessOptions{.program = "ssh-keygen", .args = std::move(args)});
  if (!run) {
    ADD_FAILURE() << "ssh-keygen: " << run.error().Text();
    return {};
  }
  return KeygenRun{.exit_code = run->exit_code, .out = run->stdout_bytes, .err = run->stderr_bytes};
}

std::string KeygenFingerprint(const std::string& file) {
  KeygenRun run = RunKeygen({"-l", "-E", "sha256", "-f", file});
  if (run.exit_code != 0) return "ssh-keygen: " + run.err;
  // "256 SHA256:... comment (ED25519)"
  std::istringstream words(run.out);
  std::string bits, fingerprint;
  // For "256 SHA256:abc my key (ED25519)" this takes "256" and "SHA256:abc"; blanks in the comment
  // do no harm.
  words >> bits >> fingerprint;
  return fingerprint;
}

}  // namespace wl::remotedeployment
