/*
 * Runs the service program on a thread of its own and lets the caller wait for what it prints.
 * RunProcess writes the program's output into a Watch, which gathers it under a mutex and wakes
 * waiters. Origin blocks there until the listening line is whole, the run has ended or the time is
 * up.
 */
#include "testing/releaseservice/service_process.h"

#include <chrono>
#include <utility>

#include "system/process/process.h"

namespace wl::releaseservice {

base::WriteResult ServiceProcess::Watch::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  text_.append(bytes);
  cv_.notify_all();
  return {bytes.size(), base::Error()};
}

void ServiceProcess::Watch::End() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  cv_.notify_all();
}

// Output may arrive in pieces, so the whole text is searched at each wake and a line counts only
// with its newline: a port cut to 80 must not pass for 8080.
std::string ServiceProcess::Watch::WaitForLine(const std::string& prefix) {
  std::unique_lock<std::mutex> lock(mu_);
  std::string found;
  cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    size_t at = text_.find(prefix);
    size_t end = at == std::string::npos ? at : text_.find('\n', at);
    if (end != std::string::npos) found = text_.substr(at + prefix.size(), end - at - prefix.size());
    return !found.empty() || ended_;
  });
  return found;
}

std::string ServiceProcess::Watch::Text() {
  std::lock_guard<std::mutex> g(mu_);
  return text_;
}

ServiceProcess::ServiceProcess(std::string program, std::string site, std::string cert, std::string key)
    : serving_(base::WithCancel(base::Context::Background())) {
  system::ProcessOptions options{.program = std::move(program),
                                 .args = {"--dir", std::move(site), "--cert", std::move(cert), "--key", std::move(key)},
                                 .progress = &out_};
  thread_ = std::thread([this, options = std::move(options)] {
    auto run = system::RunProcess(serving_.ctx(), options);
    if (!run) (void)out_.Write(run.error().Text() + "\n");
    // Comes after the error text, so a waiter woken by it finds the reason in Output().
    out_.End();
  });
}

ServiceProcess::~ServiceProcess() {
  // Cancel goes first: the thread returns only once RunProcess does, and join would otherwise wait
  // on a running service.
  serving_.Cancel();
  thread_.join();
}

std::string ServiceProcess::Origin() { return out_.WaitForLine("release service: listening on "); }

std::string ServiceProcess::Output() { return out_.Text(); }

}  // namespace wl::releaseservice
