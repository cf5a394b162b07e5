/*
 * Builds the support report, one text drawn from the host, the launcher's status and log, the
 * browser address and Docker. SupportReport writes the header and then the sections in a fixed
 * order, each through WriteSection, which bounds long bodies and errors with ReportTail. A part
 * that fails puts its error into its own section and the rest still follows, so the report stays
 * useful when Docker is what broke. Control characters are escaped once, over the finished text.
 */
#include "launcher/deployment/report.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/architecture.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/failures.h"
#include "launcher/deployment/status.h"
#include "launcher/docker/diagnostics.h"
#include "launcher/logging/file.h"
#include "launcher/logging/tail.h"
#include "shell/record.h"

namespace wl::deployment {
namespace {

// The whole report, and each part that asks this computer, Docker or the
// browser address; Docker's own commands have 3 seconds each as well.
constexpr auto kReportLimit = std::chrono::seconds(30);
constexpr auto kPartLimit = std::chrono::seconds(3);

ReportSection StatusSection(const Status& status) {
  ReportSection section{.title = "Launcher status"};
  // An exception from the encoding becomes this section's error and leaves the body empty, so it
  // cannot end the whole report.
  try {
    section.body = base::DumpIndented(shell::ToJson<Status, base::OrderedJson>(status), 2);
  } catch (const std::exception& e) {
    section.error = base::Wrap(base::New(e.what()), "encode launcher status");
  }
  return section;
}

// The log lies in the settings folder, the settings record's own.
ReportSection LogSection(const std::string& settings) {
  ReportSection section{.title = "Launcher log: " + logging::LogPath(settings), .bounded = true};
  base::Result<logging::TailText> tail = logging::Tail(settings, kReportSectionCap);
  if (!tail) {
    section.error = tail.error();
  } else {
    // The marker has 37 bytes. In front of a tail that fills the cap of 65,536 it makes 65,573,
    // and a second cut would remove exactly the marker; bounded prevents that.
    section.body = (tail->cut ? "[truncated; most recent log follows]\n" : "") + tail->text;
  }
  return section;
}

}  // namespace

std::string ReportTail(std::string_view text) {
  if (text.size() <= kReportSectionCap) return std::string(text);
  // The cut counts bytes and may split a UTF-8 character, which the escaping at the end of
  // SupportReport repairs. The marker comes on top of the cap.
  return "[truncated; most recent output follows]\n" + std::string(text.substr(text.size() - kReportSectionCap));
}

void WriteSection(std::string& report, const ReportSection& section) {
  report += fmt::format("\n--- {} ---\n{}\n", section.title, section.bounded ? section.body : ReportTail(section.body));
  if (section.error) report += fmt::format("Error: {}\n", ReportTail(section.error.Text()));
}

std::string ReportHeader(std::chrono::system_clock::time_point collected, std::string_view launcher_version,
                         std::string_view platform) {
  return fmt::format("Wintrope Launcher support report\nCollected: {}\nLauncher: {}\nHost: {} / {}\n",
                     Rfc3339Seconds(collected), launcher_version, platform, base::BuildArchitecture());
}

std::string Deployment::SupportReport(const base::Context& parent, const std::string& last_error) {
  const base::ScopedContext limited = base::WithTimeout(parent, kReportLimit);
  const base::Context& ctx = limited.ctx();
  // Each call starts a new 3 seconds inside the whole limit, and the earlier end wins: a part
  // begun after 28 seconds has 2 left.
  auto part = [&ctx] { return base::WithTimeout(ctx, kPartLimit); };

  std::string report =
      ReportHeader(std::chrono::system_clock::now(), options_.launcher_version, options_.host_user.platform);
  {
    const base::ScopedContext host_ctx = part();
    HostSystem host = options_.read_host_system(host_ctx.ctx());
    WriteSection(report, {.title = "Host OS version", .body = std::move(host.text), .error = host.error});
  }
  if (!last_error.empty()) WriteSection(report, {.title = "Last displayed error", .body = last_error});

  deployment::Status status;
  {
    const base::ScopedContext status_ctx = part();
    status = GetStatus(status_ctx.ctx());
  }
  // The download output has a section of its own.
  const std::string build_output = std::exchange(status.build_output, "");
  // The build output was taken out of the status before this. Left in, it would appear twice and
  // could push the JSON over the cap, which cuts off its beginning.
  WriteSection(report, StatusSection(status));
  // Null as long as there is no failed action to report; the section is then left out.
  if (const std::shared_ptr<const ActionFailure>& f = status.last_failure) {
    WriteSection(report,
                 {.title = "Last failed action", .body = fmt::format("{} at {}\n{}", f->action, f->at, f->message)});
  }

  const ContainerConfig& c = container();
  WriteSection(report, {.title = "Expected storage and engine",
                        .body = fmt::format("Container: {}\nData folder: {}\nContainer home: {}\nHome volume: {}\n"
                                            "Host identity path: {} (read-only)\nRetained Docker endpoint: {}",
                                            c.name, c.data, c.home, c.volume, c.identity_file,
                                            records_->CurrentRecord().endpoint)});
  WriteSection(report, LogSection(base::DirName(options_.state_path)));
  WriteSection(report, {.title = "Recent download/build output", .body = build_output});
  {
    const base::ScopedContext probe_ctx = part();
    // Uses the address from the status gathered above, so that part has to come first.
    base::Result<std::string> probe = readiness_.ProbeHttp(probe_ctx.ctx(), status.url);
    WriteSection(report, {.title = "Browser readiness: " + status.url,
                          .body = probe.value_or(""),
                          .error = probe ? base::Error() : probe.error()});
  }

  // Without a Docker command there is nothing to run the diagnostics with, so one section with the
  // error takes their place.
  base::Result<docker::Command> command = options_.host->Discover();
  if (!command) {
    WriteSection(report, {.title = "Docker discovery", .error = command.error()});
  } else {
    // Gets the whole report's context, not a 3-second part: the commands have limits of their own,
    // and together they may use what is left of the 30 seconds.
    for (docker::Diagnostic& d : docker::Diagnostics(ctx, *command, c.name)) {
      WriteSection(report, {.title = std::move(d.name), .body = std::move(d.output), .error = d.err});
    }
  }
  // Log lines and Docker's answers are outside text: whatever they hold, the
  // report is UTF-8 and nothing in it acts when pasted into a terminal.
  return base::EscapeControls(report);
}

}  // namespace wl::deployment
