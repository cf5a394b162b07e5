// What remote deployment does before it logs or shows text that may carry
// connection data: the redaction of secrets, and a connection that logs each
// command it runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "launcher/remotedeployment/connection.h"
#include "launcher/remotedeployment/request.h"

namespace wl::remotedeployment {

// text as one line that holds none of the request's secrets (private key,
// password, passphrase, sudo password, nor any word of the private key text): each occurrence becomes "[redacted]", control
// characters become blanks, bytes that are not UTF-8 become U+FFFD, and more
// than 4,096 bytes are cut, followed by " [truncated]".
std::string RedactDiagnostic(std::string_view text, const Request& secrets);

// What a user's action shows for its failure err: a time limit reached
// ("context deadline exceeded") in words, "the server did not answer in
// time", else err's text through RedactDiagnostic.
std::string ActionFailure(const base::Error& err, const Request& secrets);

// Runs commands on another connection and logs each: "probe completed:
// command=%q duration=%s", or "probe failed: command=%q duration=%s
// error=%v". Standard input is never logged. Offers no keep-alive,
// forwarding or shells. Thread-safe when log is.
class DiagnosticConnection final : public Connection {
 public:
  DiagnosticConnection(Connection& wrapped, std::function<void(std::string line)> log)
      : wrapped_(wrapped), log_(std::move(log)) {}

  base::Error Close() override { return wrapped_.Close(); }
  base::Result<std::string> Run(const base::Context& ctx, std::string_view command,
                                std::string_view standard_input) override;
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view standard_input) override;

 private:
  template <class F>
  base::Result<std::string> Logged(std::string_view command, F&& run);

  Connection& wrapped_;
  std::function<void(std::string line)> log_;
};

}  // namespace wl::remotedeployment
