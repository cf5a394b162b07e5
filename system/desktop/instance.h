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
// (SO_PEERCRED), up to 64 KiB, answering it with one byte once taken. The
// launcher sets no handler, so the command line is recorded and otherwise
// ignored.
//
// A holder that is ending stops listening first (StopListening) and keeps
// the lock until its closing work is done. A later start that finds the lock
// held and nobody listening, or a peer that closes without answering, waits
// for the lock and takes it when it comes free, so that a start made while
// the first is closing is not handed to a process that is going away. The
// holder removes the socket only while the name is still its own socket.
//
// The Windows form has the same roles in a named mutex and a named pipe,
// both named after the folder and the user (instance_windows.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/log.h"

#ifndef _WIN32
#include <sys/types.h>
#endif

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
  // How long a second process tries to pass its command line to a first
  // that listens but does not answer (one stopped or hung). Default: 2 s.
  std::chrono::milliseconds handoff_wait{2000};
  // How long a later process waits for the lock of a first that holds it
  // but no longer listens (its closing work is running) before it gives
  // up with an error. Default: 60 s.
  std::chrono::milliseconds lock_wait{60000};
  // Ends that wait early (a quit signal meanwhile): the process then ends as
  // a second one does. Default: never.
  base::Context cancel = base::Context::Background();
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

  // Stops taking command lines and removes the socket while it is still
  // this process's own; the lock stays held until destruction. Called when
  // the run begins to end, so that a later start waits for the lock rather
  // than handing over to a process that is going away. Idempotent; not
  // concurrently with itself. (The Windows form keeps listening until it is
  // destroyed.)
  void StopListening();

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
  base::Fd dir_fd_;
  base::Fd listen_fd_;
  base::Fd wake_read_;
  base::Fd wake_write_;
  // The socket's file as bound: removed only while the name still is it.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::atomic<bool> stopping_{false};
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
// neither could be done (the folder could not be made, is not this user's
// own, holds something else where the lock or the socket belongs, or the
// holder kept closing past lock_wait); its text says which file or folder
// is wrong and what to do.
base::Result<InstanceDecision> DecideInstance(InstanceOptions options);

// The folder of the lock for a program whose settings folder is
// settings_dir: "instance" in it, beside the state files the lock guards,
// so that two starts share a lock exactly when they share those files
// (whatever $HOME, $XDG_RUNTIME_DIR or $XDG_CACHE_HOME say). A folder path
// too long for a socket address is reached through the open folder.
std::string InstanceDirFor(std::string_view settings_dir);

}  // namespace wl::system
