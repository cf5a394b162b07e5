/*
 * Collects log records and written bytes in memory under a mutex, so threads may log while a test
 * reads. Readers get copies, not references into the shared vectors. LogCapture makes itself the
 * log's output, and its inherited buffer then fills through Write.
 */
#include "testing/support/log_capture.h"

namespace wl::test {

base::Error RecordingHandler::Handle(const base::Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
  return {};
}

std::vector<base::Record> RecordingHandler::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> RecordingHandler::messages() const {
  std::vector<std::string> out;
  // records() takes mu_ itself; holding it here too would deadlock.
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

base::WriteResult RecordingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  writes_.emplace_back(bytes);
  return {bytes.size(), base::Error()};
}

std::string RecordingWriter::Text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const std::string& w : writes_) text += w;
  return text;
}

std::vector<std::string> RecordingWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  // w is a copy, so cutting it leaves writes_ as written for Text().
  for (std::string w : writes_) {
    while (!w.empty() && w.back() == '\n') w.pop_back();
    lines.push_back(std::move(w));
  }
  return lines;
}

int RecordingWriter::Writes() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(writes_.size());
}

void RecordingWriter::Clear() {
  std::lock_guard lock(mu_);
  writes_.clear();
}

LogCapture::LogCapture() { base::SetLogOutput(this, false); }

LogCapture::~LogCapture() { base::SetLogOutput(nullptr, true); }

}  // namespace wl::test
