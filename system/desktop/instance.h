// One launcher per user: the first process holds a lock, a later one hands
// its command line to the first and ends.
//
// The lock is an flock on "lock" in a private folder, taken without
// waiting. A folder of this user that others can reach is made private
// again; a folder of another user (left by a start under sudo, for one) or a
// symbolic link is refused, since whoever controls it could listen in the
// socket's place. The kernel drops it when the holder ends, however it ends, so a
// stale lock cannot exist; the descriptor is close-on-exec, so a child
// process never keeps it alive. The holder listens on "instance.sock" in the
// same folder and takes a command line only from a peer of its own user
// (SO_PEERCRED), up to 64 KiB. The launcher sets no handler, so the command
// line is recorded and otherwise ignored.
//
// The Windows form has the same roles in a named mutex and a named pipe,
// both named after the folder and the user (instance_windows.cc).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "base/log.h"

namespace wl::system {

struct InstanceOptions {
  // The private folder of the lock and the socket; made 0700 when missing.
  // Required (see DefaultInstanceDir).
  std::string dir;
  // This process's command line after the program name, passed to the first
  // process when this one is second. Default: none.
  std::vector<std::string> args;
  // The shell's records. Default: nowhere.
  std::shared_ptr<base::Handler> log;
  // How long a second process tries in all to pass its command line: to
  // reach a first that has the lock but is not listening yet, or one that
  // is stopped or hung and accepts nothing. Default: 2 s.
  std::chrono::milliseconds handoff_wait{2000};
  // Gets each command line the first process receives, on the listener's
  // thread. Default: none (recorded only).
  std::function<void(const std::vector<std::string>& args)> on_second;
};

struct InstanceDecision;

// Held by the first process for its whole life: releases the lock and stops
// listening when destroyed.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  friend base::Result<InstanceDecision> DecideInstance(InstanceOptions options);
  InstanceLock() = default;
  void Listen();

#ifdef _WIN32
  // The listener's thread owns the mutex (a mutex belongs to a thread) and
  // releases it when the stop event ends its loop.
  void* mutex_ = nullptr;
  void* stop_ = nullptr;
  void* decided_ = nullptr;  // set once the listener knows whether it owns the mutex
  bool owned_ = false;
  std::string pipe_name_;
#else
  // Declared first, closed last: the lock is held until the listener and
  // its socket are gone.
  base::Fd lock_fd_;
  base::Fd listen_fd_;
  base::Fd wake_read_;
  base::Fd wake_write_;
  std::string socket_path_;
#endif
  InstanceOptions options_;
  base::Logger logger_{nullptr};
  std::thread listener_;
};

struct InstanceDecision {
  // Set for the first process; empty for a second one, which has passed its
  // command line on (or tried to) and should end with status 0.
  std::unique_ptr<InstanceLock> lock;
  bool second() const { return !lock; }
};

// Takes the lock or hands the command line to its holder. An error means
// neither could be done (the folder could not be made, or is not this
// user's own); its text tells the user what to do.
base::Result<InstanceDecision> DecideInstance(InstanceOptions options);

// The folder for an application id: ~/.cache/<id>, in the home folder that
// holds the data folder, whatever the session's environment says otherwise
// ($XDG_RUNTIME_DIR, $XDG_CACHE_HOME). A folder path too long for a socket
// address is reached through the open folder.
std::string DefaultInstanceDir(std::string_view id);

}  // namespace wl::system
