/*
 * Builds the command lines that reach a root shell on a server and reads the launcher's mark
 * through them. RootRun asks for the user's number once and stores the answer in the runner with
 * the password. Each Run then picks one of three prefixes from those two values, quotes the
 * command as a single argument and hands text and input to the connection. The functions at the
 * end take the mark's version, compare it with this launcher's and word the refusal.
 */
#include "launcher/remotedeployment/root_runner.h"

#include "base/text.h"
#include "base/version.h"
#include "common/formerrors/formerrors.h"

namespace wl::remotedeployment {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A backslash escapes nothing inside single quotes, so the string is closed, the quote is
      // added in double quotes and the string is opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

base::Result<RootRunner> RootRun(const base::Context& ctx, Connection& connection, std::string_view sudo_password,
                                 bool lasting) {
  if (sudo_password.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail(formerrors::ForField("sudoPassword", "The sudo password must not contain a line break."));
  }
  base::Result<std::string> who =
      lasting ? connection.RunLasting(ctx, "id -u", "") : connection.Run(ctx, "id -u", "");
  if (!who) return base::Fail(who.error());
  // The output ends with a line break, so it is trimmed before the comparison with "0".
  return RootRunner(ctx, connection, std::string(sudo_password), base::TrimSpace(*who) == "0", lasting);
}

base::Result<std::string> RootRunner::Run(std::string_view command) const {
  const std::string quoted = ShellQuote(command);
  std::string text;
  std::string input;
  if (root_) {
    text = "sh -c " + quoted;
  } else if (!sudo_password_.empty()) {
    // -S reads the password from standard input, -p '' shows no prompt.
    text = "sudo -S -p '' -- sh -c " + quoted;
    // The line break ends the password; sudo reads up to it.
    input = sudo_password_ + "\n";
  } else {
    // -n fails at once where a password would be asked for.
    text = "sudo -n -- sh -c " + quoted;
  }
  return lasting_ ? connection_->RunLasting(ctx_, text, input) : connection_->Run(ctx_, text, input);
}

base::Result<std::string> RecordedLauncher(const RootRunner& runner) {
  // The "|| true" makes a missing file exit with success and empty output, where cat alone would
  // make Run fail.
  base::Result<std::string> out =
      runner.Run(fmt::format("cat {} 2>/dev/null || true", kLauncherMarkPath));
  if (!out) return out;
  return std::string(base::TrimSpace(*out));
}

bool NewerLauncher(std::string_view version, std::string_view launcher_version) {
  if (version.empty() || launcher_version.empty()) return false;
  base::Result<int> order = base::CompareVersions(version, launcher_version);
  return order && *order > 0;
}

std::string NewerLauncherMessage(std::string_view version, std::string_view launcher_version) {
  return base::English(
      "Launcher {} last set up this server, which is newer than this Launcher ({}). Update Launcher to change "
      "Wintrope on it.",
      version, launcher_version);
}

base::Error NewerLauncherProblem(std::string_view version, std::string_view launcher_version) {
  return formerrors::FormWide(NewerLauncherMessage(version, launcher_version));
}

}  // namespace wl::remotedeployment
