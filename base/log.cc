/*
 * Lines reach a Writer by two paths. LogLine escapes its message and writes it under the mutex of
 * one process-wide state, whose destination and prefix SetLogOutput changes under the same mutex.
 * Logger::Log instead stamps a record with the current time and passes it to its Handler; the text
 * handler turns it into one key=value line and makes a single Write without taking a lock.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"

namespace wl::base {
namespace {

class FdWriter final : public Writer {
 public:
  // The descriptor is borrowed: nothing here closes it.
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view bytes) override {
    WriteResult out;
    if (int err = WriteAll(fd_, bytes, &out.written)) out.error = SystemError("write", err);
    return out;
  }

 private:
  int fd_;
};

struct StdLog {
  std::mutex mu;
  Writer* out = &StderrWriter();
  bool prefix = true;
};

// The local time of t, and how far it is ahead of UTC in seconds.
std::tm LocalTime(std::time_t t, long* utc_offset = nullptr) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
  if (utc_offset) {
    // Reading local fields back as if they were UTC shifts them by the offset: at +01:00 the
    // result is t + 3600, so the difference is 3600.
    std::tm as_utc = tm;
    *utc_offset = static_cast<long>(_mkgmtime(&as_utc) - t);
  }
#else
  localtime_r(&t, &tm);
  if (utc_offset) *utc_offset = tm.tm_gmtoff;
#endif
  return tm;
}

StdLog& Std() {
  // Never deleted, so code that logs while static objects are being destroyed still finds it.
  static StdLog* s = new StdLog();
  return *s;
}

std::string DefaultPrefix() {
  std::tm tm = LocalTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// A bare value when it needs no quoting, as key=value logs usually write.
std::string TextValue(std::string_view v) {
  bool plain = !v.empty();
  for (unsigned char c : v) {
    // The unsigned char matters: bytes of non-ASCII text compare as 0x80 and up and so force
    // quoting, as DEL does.
    if (c <= ' ' || c == '"' || c == '=' || c >= 0x7f) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(v) : Quote(v);
}

class TextHandler final : public Handler {
 public:
  TextHandler(Writer& out, Level min, std::vector<Attr> attrs, std::string group)
      : out_(out), min_(min), attrs_(std::move(attrs)), group_(std::move(group)) {}

  bool Enabled(Level level) const override { return level >= min_; }

  Error Handle(const Record& r) override {
    std::string line = "time=" + Rfc3339Millis(r.time) + " level=" + LevelName(r.level) + " msg=" + Quote(r.message);
    for (const auto& a : attrs_) line += " " + a.key + "=" + TextValue(a.value);
    for (const auto& a : r.attrs) line += " " + group_ + a.key + "=" + TextValue(a.value);
    line += '\n';
    return out_.Write(line).error;
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<Attr> all = attrs_;
    // The group in force now is fixed into the key, so a later WithGroup leaves it alone: adding
    // id, then group ui, then x gives id and ui.x. Handle therefore prefixes only the record's own
    // attributes.
    for (auto& a : attrs) all.push_back({group_ + a.key, std::move(a.value)});
    return std::make_shared<TextHandler>(out_, min_, std::move(all), group_);
  }

  std::shared_ptr<Handler> WithGroup(std::string name) override {
    if (name.empty()) return std::make_shared<TextHandler>(out_, min_, attrs_, group_);
    return std::make_shared<TextHandler>(out_, min_, attrs_, group_ + name + ".");
  }

 private:
  Writer& out_;
  Level min_;
  std::vector<Attr> attrs_;
  std::string group_;
};

}  // namespace

Writer& StderrWriter() {
  static FdWriter* w = new FdWriter(2);
  return *w;
}

void SetLogOutput(Writer* w, bool default_prefix) {
  StdLog& s = Std();
  // LogLine holds this mutex during its write, so once this returns it no longer uses the previous
  // writer.
  std::lock_guard<std::mutex> g(s.mu);
  s.out = w ? w : &StderrWriter();
  s.prefix = default_prefix;
}

void LogLine(std::string_view message) {
  // Whatever a caller built its message from, it stays one line that cannot
  // act on a terminal showing the log.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::string text = EscapeForLog(message, kMaxLogLineBytes);
  StdLog& s = Std();
  std::string line;
  std::lock_guard<std::mutex> g(s.mu);
  // Taken under the lock, so prefixes are read in the order the lines are written. The mutex is
  // not recursive: a writer installed here must not call LogLine from its Write.
  if (s.prefix) line = DefaultPrefix();
  line += text;
  line += '\n';
  // The log has nowhere to report its own failure.
  (void)s.out->Write(line);
}

std::shared_ptr<Handler> NewTextHandler(Writer& out, Level min_level) {
  return std::make_shared<TextHandler>(out, min_level, std::vector<Attr>{}, std::string());
}

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)};
  // As with the standard log: a failed record has nowhere to go.
  (void)handler_->Handle(r);
}

std::string Rfc3339Millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1500 ms splits into -1 s
  // and -500 ms, which becomes -2 s and 500 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  long off = 0;
  std::tm tm = LocalTime(tt, &off);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = fmt::format("{}.{:03d}", buf, ms);
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken before the division because an offset under an hour has zero hours to
    // carry it: -1800 gives -00:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace wl::base
