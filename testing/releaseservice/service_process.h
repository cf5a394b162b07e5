// The release service program running over a folder, from construction until
// destruction, for the tests and benchmarks that need a release service on
// loopback. Test-only.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"

namespace wl::releaseservice {

class ServiceProcess {
 public:
  // Starts program (release_service) with --dir site --cert cert --key key on
  // a free port.
  ServiceProcess(std::string program, std::string site, std::string cert, std::string key);
  // Stops the program and waits for it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // "https://127.0.0.1:PORT" once the program says it listens (within 20
  // seconds); "" when it ended or said nothing, and Output() tells why.
  std::string Origin();
  std::string Output();
  // A context that ends when the service is stopped.
  const base::Context& ctx() const { return serving_.ctx(); }

 private:
  class Watch final : public base::Writer {
   public:
    base::WriteResult Write(std::string_view bytes) override;
    void End();
    std::string WaitForLine(const std::string& prefix);
    std::string Text();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    bool ended_ = false;
  };

  Watch out_;
  base::ScopedContext serving_;
  std::thread thread_;
};

}  // namespace wl::releaseservice
