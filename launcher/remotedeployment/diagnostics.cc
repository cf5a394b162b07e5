/*
 * Redacts, flattens and shortens text that may carry connection secrets, and logs the duration and
 * outcome of commands run on another connection. ActionFailure gives a deadline fixed words and
 * sends other errors through RedactDiagnostic. There, secrets are replaced in the raw text first,
 * because blanking characters beforehand could change a secret so that it no longer matches. The
 * length is cut last, on the cleaned text.
 */
#include "launcher/remotedeployment/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/context.h"
#include "base/text.h"

namespace wl::remotedeployment {
namespace {

constexpr size_t kRedactedLimit = 4096;
constexpr std::string_view kRedacted = "[redacted]";

// Appends s with control characters (C0, DEL, C1) as blanks and what is not
// UTF-8 as U+FFFD.
void AppendOneLine(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b < 0x20 || b == 0x7f) ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; 0 marks a continuation byte or the overlong leads
    // C0 and C1. Bytes from F5 up fall into the 3-byte case and are left to ValidUtf8 to refuse.
    size_t n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
    if (n == 0 || i + n > s.size() || !base::ValidUtf8(s.substr(i, n))) {
      out += "\uFFFD";
      // Skips one byte, not n, so the next byte gets its own chance: E2 41 becomes U+FFFD followed
      // by "A".
      ++i;
      continue;
    }
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += ' ';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string ActionFailure(const base::Error& err, const Request& secrets) {
  if (base::Is(err, base::DeadlineExceeded())) return "the server did not answer in time";
  return RedactDiagnostic(err.Text(), secrets);
}

std::string RedactDiagnostic(std::string_view text, const Request& secrets) {
  std::vector<std::string_view> all = {secrets.private_key, secrets.password, secrets.passphrase,
                                       secrets.sudo_password};
  // Each line of a pasted key, and each word of its marker lines, is a secret
  // of its own.
  std::string_view key = secrets.private_key;
  for (size_t i = 0; i < key.size();) {
    while (i < key.size() && std::isspace(static_cast<unsigned char>(key[i]))) ++i;
    size_t j = i;
    while (j < key.size() && !std::isspace(static_cast<unsigned char>(key[j]))) ++j;
    if (j > i) all.push_back(key.substr(i, j - i));
    i = j;
  }
  // An empty secret would match at every position and advance i by 0, so the loop below would
  // never end.
  std::erase_if(all, [](std::string_view s) { return s.empty(); });
  // Longest first, so that a secret holding another is replaced whole.
  std::stable_sort(all.begin(), all.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });

  // One pass, so that a replacement is never searched again.
  std::string replaced;
  for (size_t i = 0; i < text.size();) {
    // The list is sorted by length, so the first hit is also the longest secret that starts here.
    auto hit = std::find_if(all.begin(), all.end(), [&](std::string_view s) { return text.substr(i).starts_with(s); });
    if (hit != all.end()) {
      replaced += kRedacted;
      i += hit->size();
    } else {
      replaced += text[i++];
    }
  }
  std::string out;
  AppendOneLine(out, replaced);
  // The limit counts bytes of cleaned text and the 12-byte marker comes on top, so a cut result
  // has 4,108 bytes.
  if (out.size() > kRedactedLimit) {
    out.resize(kRedactedLimit);
    out += " [truncated]";
  }
  return out;
}

// Calls run once and hands its result back unchanged, error included. The duration is taken before
// the log line is built, so formatting and logging don't count towards it.
template <class F>
base::Result<std::string> DiagnosticConnection::Logged(std::string_view command, F&& run) {
  base::Clock::time_point start = base::Clock::now();
  base::Result<std::string> out = run();
  std::string took = base::MillisecondsText(base::Clock::now() - start);
  if (out) {
    log_(fmt::format("probe completed: command={} duration={}", base::Quote(command), took));
  } else {
    log_(fmt::format("probe failed: command={} duration={} error={}", base::Quote(command), took, out.error().Text()));
  }
  return out;
}

base::Result<std::string> DiagnosticConnection::Run(const base::Context& ctx, std::string_view command,
                                                    std::string_view standard_input) {
  return Logged(command, [&] { return wrapped_.Run(ctx, command, standard_input); });
}

base::Result<std::string> DiagnosticConnection::RunLasting(const base::Context& ctx, std::string_view command,
                                                           std::string_view standard_input) {
  return Logged(command, [&] { return wrapped_.RunLasting(ctx, command, standard_input); });
}

}  // namespace wl::remotedeployment
