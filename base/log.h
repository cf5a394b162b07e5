// The process's standard log and the structured-log interface.
//
// Every line of the launcher's own messages goes through the standard log: one
// write call per line, serialised, with a line feed added when missing and
// the message's control characters escaped and a message beyond
// kMaxLogLineBytes cut, as EscapeForLog does. By
// default it writes to standard error with a "YYYY/MM/DD HH:MM:SS " prefix of
// local time; start-up points it at the time-stamp writer and drops the
// prefix. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace wl::base {

// What a write did: the count of bytes written and, when it stopped short,
// why. Both halves matter: a log that failed halfway still wrote a part.
struct [[nodiscard]] WriteResult {
  size_t written = 0;
  Error error;
};

// Something bytes are written to. Write is called from any thread; an
// implementation that is not thread-safe says so.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// Standard error, unbuffered.
Writer& StderrWriter();

// Points the standard log at w (which must outlive its use) and chooses
// whether it writes the default date-and-time prefix.
void SetLogOutput(Writer* w, bool default_prefix);
// The longest message of one line, a guard beside the cut of each value from
// outside (EscapeForLog, Quote): a line of several values, or one whose
// caller took a value as it was, is cut the same way there.
inline constexpr size_t kMaxLogLineBytes = 4 * kMaxQuotedBytes;

// Writes one line through the standard log.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Structured records (the window shell's own log).
enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  std::string key;
  std::string value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// A destination for structured records, composable like a chain of filters.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Error Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// Writes each record as one line of key=value pairs
// (time=2026-12-14T13:05:09.042+01:00 level=INFO msg="..." key=value) to out.
std::shared_ptr<Handler> NewTextHandler(Writer& out, Level min_level);

// A logger over a handler: the shell's Info/Warn/Error calls.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}
  void Log(Level level, std::string message, std::vector<Attr> attrs = {}) const;
  void Info(std::string message, std::vector<Attr> attrs = {}) const { Log(Level::kInfo, std::move(message), std::move(attrs)); }
  void Warn(std::string message, std::vector<Attr> attrs = {}) const { Log(Level::kWarn, std::move(message), std::move(attrs)); }
  void Error(std::string message, std::vector<Attr> attrs = {}) const { Log(Level::kError, std::move(message), std::move(attrs)); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// RFC 3339 local time with exactly three digits of milliseconds (truncated)
// and "Z" or a +hh:mm offset: 2026-12-14T13:05:09.042+01:00.
std::string Rfc3339Millis(std::chrono::system_clock::time_point t);

}  // namespace wl::base
