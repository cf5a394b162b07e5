// The text rules of the support report (report.cc): the header, and sections
// whose body and error are each bounded. Free functions of plain text, so
// that any number of reports may be written at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::deployment {

// The most of a section's body, or of its error, that a report keeps.
inline constexpr size_t kReportSectionCap = 65536;

// text, or, when it is longer than kReportSectionCap bytes, the line
// "[truncated; most recent output follows]" and its last kReportSectionCap
// bytes.
std::string ReportTail(std::string_view text);

struct ReportSection {
  std::string title;
  std::string body;
  base::Error error;  // none: no "Error: " line
  // The body was bounded where it was read, with a truncation line of its
  // own in front (the log's end), so it is not cut a second time: that would
  // cut off the line that tells what was left out.
  bool bounded = false;
};

// Appends "\n--- <title> ---\n<body>\n" and, with an error,
// "Error: <text>\n", the body (unless bounded) and the text through ReportTail.
void WriteSection(std::string& report, const ReportSection& section);

// The four header lines: the title, "Collected: " with the time in UTC (RFC
// 3339, whole seconds), "Launcher: " with the version, "Host: " with the
// platform, " / " and the launcher's own processor architecture.
std::string ReportHeader(std::chrono::system_clock::time_point collected, std::string_view launcher_version,
                         std::string_view platform);

}  // namespace wl::deployment
