/*
 * Collects report sections by running client commands one after another through Step, which gives
 * each a time limit and a DiagnosticOutput to hold the end of what it prints. Diagnostics first
 * asks for the context's name, then uses that name to ask for its endpoint. Only a local endpoint
 * leads on to the engine and container commands, which are all addressed to it. Errors are kept in
 * the sections, so the caller gets a list in every case.
 */
#include "launcher/docker/diagnostics.h"

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "launcher/docker/client.h"

namespace wl::docker {
namespace {

constexpr auto kStepTime = std::chrono::seconds(3);

// The test for .Server prints null when the client has no answer from an engine; reading its
// Version then would fail the whole template and lose the client's version too.
constexpr const char* kVersionTemplate =
    R"({"Client":{{json .Client.Version}},"Server":{{if .Server}}{{json .Server.Version}}{{else}}null{{end}}})";
constexpr const char* kEngineTemplate =
    R"({"OperatingSystem":{{json .OperatingSystem}},"OSType":{{json .OSType}},"Architecture":{{json .Architecture}},)"
    R"("ServerVersion":{{json .ServerVersion}},"KernelVersion":{{json .KernelVersion}},"Driver":{{json .Driver}},)"
    R"("NCPU":{{json .NCPU}},"MemTotal":{{json .MemTotal}}})";
// Names its fields one by one, because printing all of .Config would bring the environment with
// it.
constexpr const char* kContainerTemplate =
    R"({"ID":{{json .Id}},"Image":{{json .Image}},"State":{{json .State}},"RestartCount":{{json .RestartCount}},)"
    R"("User":{{json .Config.User}},"Mounts":{{json .Mounts}},"ConfiguredMounts":{{json .HostConfig.Mounts}},)"
    R"("PortBindings":{{json .HostConfig.PortBindings}},"NetworkMode":{{json .HostConfig.NetworkMode}},)"
    R"("Privileged":{{json .HostConfig.Privileged}},"PidMode":{{json .HostConfig.PidMode}}})";

// One command under its own time limit; its output as the section keeps it.
Diagnostic Step(const base::Context& ctx, const Command& command, std::string name,
                const std::vector<std::string>& args, std::string* stdout_bytes = nullptr) {
  // Derived from ctx, so a step ends early when the whole report is cancelled.
  auto [step_ctx, cancel] = base::WithTimeout(ctx, kStepTime);
  DiagnosticOutput output;
  // output gets both streams and keeps their end, while out holds standard output alone; that is
  // why the JSON answers are decoded from out.
  base::Result<std::string> out = command(step_ctx, &output, args);
  cancel();
  // A command that printed nothing to the writer (a stand-in without one)
  // still leaves its answer in the section.
  if (out && output.Empty()) (void)output.Write(*out);
  if (stdout_bytes && out) *stdout_bytes = *out;
  // Taken on failure too, so what a command printed before it failed stays beside its error.
  Diagnostic d{std::move(name), output.Bytes(), out ? base::Error() : out.error()};
  if (output.Dropped()) d.output = "[truncated; most recent output follows]\n" + d.output;
  return d;
}

}  // namespace

base::WriteResult DiagnosticOutput::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.size() + bytes.size() > kDiagnosticOutputCap) dropped_ = true;
  // A write of at least the cap replaces everything by its own last 64 KiB.
  if (bytes.size() >= kDiagnosticOutputCap) {
    kept_.assign(bytes.substr(bytes.size() - kDiagnosticOutputCap));
  } else {
    size_t excess = kept_.size() + bytes.size();
    // excess is the full sum here. With 60000 bytes kept and 10000 coming it is 70000, so the
    // oldest 4464 go and the total is 65536 again.
    if (excess > kDiagnosticOutputCap) kept_.erase(0, excess - kDiagnosticOutputCap);
    kept_.append(bytes);
  }
  return {bytes.size(), base::Error()};
}

std::string DiagnosticOutput::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_;
}

bool DiagnosticOutput::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

bool DiagnosticOutput::Empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_.empty();
}

std::vector<Diagnostic> Diagnostics(const base::Context& ctx, const Command& command, const std::string& container) {
  std::vector<Diagnostic> out;
  std::string shown;
  out.push_back(Step(ctx, command, "Docker context", {"context", "show"}, &shown));
  if (out.back().err) return out;

  std::string endpoint_json;
  // The name was printed with a newline, which has to be trimmed before it can serve as an
  // argument.
  out.push_back(
      Step(ctx, command, "Docker endpoint",
           {"context", "inspect", std::string(base::TrimSpace(shown)), "--format", "{{json .Endpoints.docker.Host}}"},
           &endpoint_json));
  if (out.back().err) return out;
  base::Result<base::Json> decoded = base::Parse(endpoint_json);
  // null reads as no endpoint, which is not a local one.
  if (decoded && !decoded->is_string() && !decoded->is_null()) {
    // Stored as a failure of decoded, so that bad JSON and a wrong kind leave through the same
    // branch below.
    decoded = base::Fail(fmt::format("the endpoint is {}, not a JSON text", base::Dump(*decoded)));
  }
  if (!decoded) {
    out.push_back({"Docker diagnostics", "", base::Wrap(decoded.error(), "read endpoint")});
    return out;
  }
  std::string endpoint = decoded->is_string() ? decoded->get<std::string>() : "";
  if (!IsLocalEndpoint(endpoint)) {
    // Skipping is an expected outcome, so this section has a text and no error.
    out.push_back({"Docker diagnostics", "Skipped: selected context is not a local Docker endpoint.", base::Error()});
    return out;
  }

  // Puts --host before the subcommand, as the client's global options require. It ties the
  // remaining commands to the endpoint just checked, even if the selected context changes in the
  // meantime.
  auto host = [&endpoint](std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", endpoint});
    return args;
  };
  out.push_back(Step(ctx, command, "Docker versions", host({"version", "--format", kVersionTemplate})));
  out.push_back(Step(ctx, command, "Docker engine", host({"info", "--format", kEngineTemplate})));
  out.push_back(Step(ctx, command, "Container inspection",
                     host({"container", "inspect", container, "--format", kContainerTemplate})));
  out.push_back(Step(ctx, command, "Container logs (last 300 lines)",
                     host({"container", "logs", "--timestamps", "--tail", "300", container})));
  return out;
}

}  // namespace wl::docker
