/*
 * Builds the shell texts that run a setup as a named job on the server, and reads back how the job
 * stands. NewSetupJob derives the unit and work folder from the server and the attempt, and the
 * SetupJob methods put them into fixed scripts at placeholder lines. StartCommand carries the
 * whole install script inside the start script as base64. Only Status runs something on the
 * server; the other methods just return text.
 */
#include "launcher/remotedeployment/setup_job.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/encoding.h"
#include "base/text.h"
#include "launcher/deployment/hostuser.h"
#include "launcher/remotedeployment/setup_scripts.h"

namespace wl::remotedeployment {
namespace {

constexpr std::string_view kWorkRoot = "/var/lib/wintrope-launcher/";
constexpr std::string_view kUnitPrefix = "wintrope-setup-";
constexpr size_t kHashLength = 24;
// Where each script takes the launcher's values, and the job-start script
// the install script.
constexpr std::string_view kValuesLine = "# launcher values\n";
constexpr std::string_view kInstallLine = "# install script\n";
// base64's own line length, so the decoder meets what it writes itself.
constexpr size_t kBase64Line = 76;

std::string HashHex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // SHA-256 gives 32 bytes, so 64 hex digits, of which the first 24 (96 bits) are kept.
  return hex.substr(0, kHashLength);
}

// script with its one placeholder line replaced by text.
std::string Fill(std::string_view script, std::string_view placeholder, std::string_view text) {
  // Only the first match is replaced. The placeholder includes its line end, so text must bring
  // its own, or the next script line would be joined to it: "a\n", the placeholder and "b\n"
  // filled with "x=1\n" give "a\nx=1\nb\n".
  const size_t at = script.find(placeholder);
  // The scripts are fixed at build time; a test holds them against this.
  if (at == std::string_view::npos || (at > 0 && script[at - 1] != '\n')) std::abort();
  std::string out(script.substr(0, at));
  out += text;
  out += script.substr(at + placeholder.size());
  return out;
}

}  // namespace

base::Error FinalError(base::Error err) {
  // No error stays no error, so wrapping a success does not turn it into a failure.
  if (!err) return err;
  return base::Error(std::make_shared<SetupFailure>(std::move(err)));
}

base::Error FinalError(std::string text) { return FinalError(base::New(std::move(text))); }

// The attempt is left out of this hash, so every attempt on a server has the same owner label.
std::string OwnerLabel(std::string_view server_id) { return HashHex(server_id); }

std::string WithLauncherValues(std::string_view script, std::string_view values) {
  return Fill(script, kValuesLine, values);
}

// The first line is the state, the second a value of its own, and the rest is kept whole with its
// line ends. In "a\nb\nlog\n" the breaks are at 1 and 3, which gives "a", "b" and "log\n". Both
// breaks are required, even around empty parts.
base::Result<JobStatus> ParseJobStatus(std::string_view output) {
  const size_t first = output.find('\n');
  const size_t second = first == std::string_view::npos ? first : output.find('\n', first + 1);
  if (second == std::string_view::npos) {
    return base::Fail(FinalError("invalid server setup status"));
  }
  JobStatus status{std::string(output.substr(0, first)), std::string(output.substr(first + 1, second - first - 1)),
                   std::string(output.substr(second + 1))};
  constexpr std::string_view kStates[] = {kUnitActive, kUnitFailed, kUnitInactive, kUnitActivating, kUnitDeactivating};
  // The match is exact, so a state with a stray space or an empty one is refused too.
  if (std::find(std::begin(kStates), std::end(kStates), status.state) == std::end(kStates)) {
    return base::Fail(FinalError("unknown setup service state " + base::Quote(status.state)));
  }
  return status;
}

base::Result<JobStatus> SetupJob::Status(const RootRunner& root) const {
  base::Result<std::string> out = root.Run(StatusScript());
  // Passed on without FinalError, unlike an answer that arrived but does not parse.
  if (!out) return base::Fail(out.error());
  return ParseJobStatus(*out);
}

std::string SetupJob::StatusScript() const {
  return Fill(scripts::JobStatus(), kValuesLine, fmt::format("unit={}\nwork={}\n", unit, work));
}

std::string SetupJob::StartCommand() const {
  // Base64 has no quotes, spaces or '#', so nothing in the install script can end the text around
  // it early or look like a placeholder.
  const std::string encoded = base::Base64Encode(InstallScript());
  std::string lines;
  // 100 encoded characters become lines of 76 and 24. The last line gets its line end too, as Fill
  // needs.
  for (size_t i = 0; i < encoded.size(); i += kBase64Line) {
    lines += encoded.substr(i, kBase64Line);
    lines += '\n';
  }
  std::string script = Fill(scripts::JobStart(), kValuesLine, fmt::format("unit={}\nwork={}\n", unit, work));
  return Fill(script, kInstallLine, lines);
}

std::string SetupJob::InstallScript() const {
  // The work folder is hex by construction and goes in as it is; every
  // other value is a quoted word.
  const std::string values =
      fmt::format("work={}\nowner={}\nimage={}\nrepair={}\nlauncher={}\nlauncher_platform={}\nkeep={}\n", work,
                  ShellQuote(owner), ShellQuote(release.reference), repair ? 1 : 0, ShellQuote(launcher),
                  ShellQuote(deployment::LauncherPlatform()), ShellQuote(keep));
  return Fill(scripts::Install(), kValuesLine, values);
}

SetupJob NewSetupJob(std::string_view server_id, std::string_view attempt, bool repair, std::string launcher,
                     std::string keep, headlessreleases::Release release) {
  // The same server and attempt always give the same names, so a job can be found again from those
  // two. The colon keeps "a" with "bc" apart from "ab" with "c".
  const std::string hash = HashHex(std::string(server_id) + ":" + std::string(attempt));
  // The scripts insert these names without quotes.
  if (hash.size() != kHashLength ||
      !std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    std::abort();
  }
  // The values are matched to the fields by position, and several neighbours are strings, so two
  // swapped ones would still compile.
  return SetupJob{std::string(kWorkRoot) + hash,
                  std::string(kUnitPrefix) + hash,
                  OwnerLabel(server_id),
                  std::move(launcher),
                  std::move(keep),
                  std::move(release),
                  repair};
}

}  // namespace wl::remotedeployment
