// A connection to a server on which the launcher runs short shell commands,
// and the optional capabilities a connection may also offer (asked for with
// dynamic_cast): keep-alive, forwarding channels and shells.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/terminalsession/process.h"

namespace wl::remotedeployment {

// The time limit of one command, unless it runs lasting.
inline constexpr std::chrono::seconds kProbeLimit{10};
// How much of each output stream a command keeps.
inline constexpr size_t kOutputLimit = 65536;

// Thread-safe: any number of tasks run commands at once, each on a channel of
// its own.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection. Calls blocked on it return with an error.
  virtual base::Error Close() = 0;
  // Runs command (after a fixed environment prefix) by the server's login
  // shell with standard_input as its input, within the probe limit, and
  // returns its standard output.
  virtual base::Result<std::string> Run(const base::Context& ctx, std::string_view command,
                                        std::string_view standard_input) = 0;
  // The same without the probe limit: only the context bounds it (the
  // removal's long script).
  virtual base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                               std::string_view standard_input) = 0;
};

class KeepAliver {
 public:
  virtual ~KeepAliver() = default;
  // Sends the OpenSSH keep-alive request and blocks until the server answered
  // it, or sent anything else, or the connection failed; only a transport
  // failure is an error. The caller bounds the wait (Close wakes it).
  //
  // With replied, the wait goes on a moment for the answer itself once other
  // data came first, and *replied says whether it came: on a link busy with
  // the browsers' downloads the answer queues behind them, and so would a
  // borrower's commands.
  virtual base::Error KeepAlive(bool* replied = nullptr) = 0;
};

// A byte stream through a forwarding channel. One reader and one writer may
// work at once; Close may come from any thread and wakes both.
class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks until bytes arrive; count 0 with no error at the end of the
  // server's side.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) = 0;
  virtual base::Error Write(const base::Context& ctx, std::string_view bytes) = 0;
  // Ends our side (EOF); reading goes on.
  virtual base::Error CloseWrite() = 0;
  virtual base::Error Close() = 0;
};

// A stream that can hand the server's bytes to a socket itself, without a
// hop through the caller's thread for each packet.
class SocketCopier {
 public:
  virtual ~SocketCopier() = default;
  // Sends all the server sends to socket (a blocking socket the caller
  // owns, which must stay open until this returns), until the server's end
  // (no error) or a failure on either side.
  virtual base::Error CopyTo(const base::Context& ctx, int socket) = 0;
};

class ForwardingConnection {
 public:
  virtual ~ForwardingConnection() = default;
  // A direct TCP channel to address ("host:port") as the server sees it;
  // network must be "tcp". A channel the server refuses gives an error that
  // IsChannelRefused recognises; a transport failure does not.
  virtual base::Result<std::unique_ptr<Stream>> DialContext(const base::Context& ctx, std::string_view network,
                                                            std::string_view address) = 0;
  // Marks the connection as one the browser tunnel uses: from then on the
  // end of a command's context (its limit, a cancellation) ends that
  // command's channel alone, never the connection under the browsers.
  virtual void Share() {}
};

class ShellConnection {
 public:
  virtual ~ShellConnection() = default;
  // command on a pseudo terminal of columns x rows ("" for the login shell).
  // The echo flag cannot be sent with this SSH library: the terminal starts
  // with the server's default mode, and callers that need echo off turn it
  // off in the command and wait for a marker.
  virtual base::Result<std::unique_ptr<terminalsession::Process>> Shell(const base::Context& ctx,
                                                                        std::string_view command, int columns,
                                                                        int rows, bool echo) = 0;
};

// A command that ran and ended with a non-zero status (128 plus the signal's
// number when a signal ended it): "remote command exited with status N".
class CommandExit final : public base::ErrorNode {
 public:
  explicit CommandExit(int status, std::string standard_error = {})
      : status_(status), standard_error_(std::move(standard_error)) {}
  int status() const { return status_; }
  // What the command wrote to its standard error (as much as a stream
  // keeps), for a caller that shows a script's own reason; never part of
  // the text, and never logged as it is.
  const std::string& standard_error() const { return standard_error_; }
  std::string Text() const override;

 private:
  int status_;
  std::string standard_error_;
};

// Every refusal of a forwarding channel by the server wraps this.
const base::Error& ChannelRefused();
bool IsChannelRefused(const base::Error& err);

// One output stream of a command: keeps the first kOutputLimit bytes and
// notes when more came. Not thread-safe.
class BoundedOutput {
 public:
  // Always takes the whole of bytes, so that the stream keeps draining.
  size_t Write(std::string_view bytes);
  const std::string& buffer() const { return buffer_; }
  bool exceeded() const { return exceeded_; }

 private:
  std::string buffer_;
  bool exceeded_ = false;
};

}  // namespace wl::remotedeployment
