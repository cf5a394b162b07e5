/*
 * Gives tests static access to the server test host, along three paths. Facts are read from files
 * under WL_SERVER_STATE, with server.json parsed once and kept while the other files are read
 * again at each call. Changes go through Control, which runs the script, and Exec goes straight
 * into the container with podman. Problems are recorded as test failures and the caller gets an
 * empty or default value, so a test runs on unless it checks. LogWatch stands apart: Add and Await
 * share one list of lines under a mutex.
 */
#include "launcher/remotedeployment/server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "system/process/process.h"

namespace wl::remotedeployment::test {
namespace {

std::string ReadState(std::string_view name) {
  base::Result<std::string> r = base::ReadFile(std::string(WL_SERVER_STATE) + "/" + std::string(name));
  if (!r) ADD_FAILURE() << "the server test host is not up (scripts/testbed/server.sh up): " << r.error().Text();
  return r ? *r : std::string();
}

// server.json, read once per test program: the script writes it last, when
// the server is ready, and only "up" writes it again.
const base::Json& Record() {
  // The result is kept whether the read worked or not: after a failure the empty object stays for
  // the rest of the program, and each later Field call fails too.
  static const base::Json record = [] {
    base::Result<base::Json> j = base::Parse(ReadState("server.json"));
    if (!j || !j->is_object()) {
      ADD_FAILURE() << "server.json does not read" << (j ? "" : ": " + j.error().Text());
      return base::Json::object();
    }
    return *j;
  }();
  return record;
}

// Walks down one key at a time, so {"images", "healthy", "ref"} ends at the ref inside healthy
// inside images.
std::string Field(std::initializer_list<std::string_view> path) {
  const base::Json* at = &Record();
  for (std::string_view key : path) {
    // Checked before the lookup, because a const value cannot add a missing key.
    if (!at->is_object() || !at->contains(key)) {
      ADD_FAILURE() << "server.json has no " << fmt::format("{}", fmt::join(path, "."));
      return {};
    }
    at = &(*at)[std::string(key)];
  }
  // A string comes back without its quotes and other values as JSON text, so a port stored as the
  // number 2222 gives "2222".
  return at->is_string() ? at->get<std::string>() : at->dump();
}

}  // namespace

std::string Server::Port() { return Field({"port"}); }
std::string Server::ClientKey() { return ReadState("keys/client"); }
std::string Server::MachineId() { return Field({"machine_id"}); }
std::string Server::Image(std::string_view name) { return Field({"images", name, "ref"}); }
std::string Server::ImageId(std::string_view name) { return Field({"images", name, "id"}); }

std::string Server::Password(std::string_view user) {
  std::istringstream lines(ReadState("passwords"));
  for (std::string line; std::getline(lines, line);) {
    // The space belongs to the match, so that wts-sudo does not take the line of a longer name
    // such as wts-sudo2. From "wts-sudo abc" the cut at 8 + 1 leaves "abc".
    if (line.starts_with(std::string(user) + " ")) return line.substr(user.size() + 1);
  }
  ADD_FAILURE() << "no password for " << user;
  return {};
}

Request Server::RequestFor(std::string_view user) {
  Request r{.address = "127.0.0.1", .port = Port(), .user = std::string(user)};
  // Whatever is not "key" takes the password branch, including the empty text Field returns for an
  // unknown user.
  if (Field({"users", user}) == "key") {
    r.method = std::string(kMethodKey);
    r.private_key = ClientKey();
  } else {
    r.method = std::string(kMethodPassword);
    r.password = Password(user);
  }
  return r;
}

PublicKey Server::HostKey(std::string_view type) {
  base::Result<PublicKey> key = ParseKeyLine(Field({"host_keys", type}));
  if (!key) ADD_FAILURE() << "host key " << type << ": " << key.error().Text();
  return key ? *key : PublicKey{};
}

std::string Server::TrustFileText() {
  // The inner braces form a key and value pair, so the text is an object with a single member.
  return base::OrderedJson{{"127.0.0.1:" + Port(), HostKey().KeyLine()}}.dump();
}

HostKeyCallback Server::TrustServer() {
  // Both keys are captured by value when the callback is made, from the record read once. After
  // ChangeHostKey it therefore still expects the recorded keys. An empty Error accepts the key.
  return [ed = HostKey("ed25519"), rsa = HostKey("rsa")](std::string_view, std::string_view, const PublicKey& key) {
    if (key == ed || key == rsa) return base::Error();
    return base::New("not the test server's host key: " + key.Fingerprint());
  };
}

ServerExec Server::Exec(std::string_view command, std::string_view input) {
  // The command travels as one argument, so only the sh inside the container parses it, and no
  // shell on this machine expands it.
  system::ProcessOptions opts{.program = "podman",
                              .args = {"--log-level=error", "exec", "-i", Field({"container"}), "sh", "-c",
                                       std::string(command)},
                              .stdin_bytes = std::string(input)};
  base::Result<system::ProcessResult> r = system::RunProcess(base::Context::Background(), opts);
  // A command that ends with a non-zero status does not come here; its status is returned for the
  // caller to judge. Here status keeps its default -1, so MustExec reports a failure as well.
  if (!r) {
    ADD_FAILURE() << "podman exec: " << r.error().Text();
    return {};
  }
  return {.output = std::move(r->stdout_bytes), .errors = std::move(r->stderr_bytes), .status = r->exit_code};
}

std::string Server::MustExec(std::string_view command) {
  ServerExec r = Exec(command);
  EXPECT_EQ(r.status, 0) << "inside the server: " << command << "\n" << r.output << r.errors;
  return r.output;
}

std::string Server::SshdLog() { return MustExec("cat /var/log/wintrope-test-sshd.log"); }

void Server::StopRelay() { Control({"relay", "stop"}); }
void Server::StartRelay() { Control({"relay", "start"}); }
void Server::Pause() { Control({"pause"}); }
void Server::Resume() { Control({"resume"}); }
void Server::Cut() { Control({"cut"}); }

int Server::Accepted() {
  // Counts line ends, so a last line still being written is left out. A failed read counts as 0.
  std::string lines = ReadState("accepted");
  return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
}

void Server::Shim(bool on) { Control({"shim", on ? "on" : "off"}); }

void Server::OsRelease(std::string_view id, std::string_view version, std::string_view codename) {
  std::vector<std::string> args{"os-release", std::string(id), std::string(version)};
  if (!codename.empty()) args.emplace_back(codename);
  Control(args);
}

void Server::SetMachineId(std::string_view text) { Control({"machine-id", std::string(text)}); }
void Server::CloudInit(std::string_view answer) { Control({"cloud-init", std::string(answer)}); }
void Server::ChangeHostKey() { Control({"host-key", "change"}); }
void Server::RestoreHostKey() { Control({"host-key", "restore"}); }
void Server::MakeCreated(std::string_view login_key, std::string_view host_private_key) {
  // The private key goes by standard input, which keeps it out of the process arguments and out of
  // Control's failure message, which prints them.
  Control({"created", std::string(login_key)}, host_private_key);
}
void Server::StartTunnelService() { Control({"tunnel-service", "start"}); }
void Server::StopTunnelService() { Control({"tunnel-service", "stop"}); }
void Server::Reset() { Control({"reset"}); }

void LogWatch::Add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  // Wakes all waiters, since several Await calls may be looking for different texts.
  cv_.notify_all();
}

int LogWatch::Await(size_t offset, std::string_view text, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  int found = -1;
  // The condition runs under the lock, before the first wait and after each wake-up, so a line
  // that is already there counts at once. An offset beyond the end just waits for more lines.
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = offset; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return found = static_cast<int>(i), true;
    }
    return false;
  });
  if (found < 0) {
    std::string seen;
    for (const std::string& line : lines_) seen += line + "\n";
    ADD_FAILURE() << "no log line with " << text << " after line " << offset << "; the log:\n" << seen;
  }
  return found;
}

size_t LogWatch::Size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

// The ASSERT macros leave only this function: the calling test goes on with the failure recorded.
// The first covers no result at all, the second a result that carries an error, where the script's
// standard error helps.
void Server::Control(const std::vector<std::string>& args, std::string_view input) {
  system::ProcessOptions opts{.program = WL_SERVER_SCRIPT, .args = args};
  if (!input.empty()) opts.stdin_bytes = std::string(input);
  base::Result<system::ProcessResult> r = system::RunProcess(base::Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->error) << "server.sh " << fmt::format("{}", fmt::join(args, " ")) << ": " << r->error.Text() << "\n"
                         << r->stderr_bytes;
}

}  // namespace wl::remotedeployment::test
