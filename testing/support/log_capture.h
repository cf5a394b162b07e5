// What tests read of the logs: structured records kept as they come, bytes
// kept as they are written, and the standard log captured while a test runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace wl::test {

// Keeps every record it gets. Thread-safe.
class RecordingHandler final : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  base::Error Handle(const base::Record& r) override;
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr>) override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string) override { return nullptr; }
  std::vector<base::Record> records() const;
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::vector<base::Record> records_;
};

// Keeps every write whole and accepts all of it. Thread-safe.
class RecordingWriter : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override;

  // All bytes written, in order.
  std::string Text() const;
  // Each write, its line feeds at the end cut: the standard log writes one
  // line a call.
  std::vector<std::string> Lines() const;
  int Writes() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// The standard log's lines, without the date prefix, while the object lives;
// then the log writes to standard error with its prefix again. One at a time.
class LogCapture final : public RecordingWriter {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace wl::test
