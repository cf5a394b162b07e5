// A writer killed at random moments, a few hundred times: the proof that a
// file written whole is, after any crash, either its old content or its new.
//
// The writer is a test program that replaces the target over and over until
// it is killed. Each round starts it, waits until it has replaced the target
// once (so that the kill comes while it is writing, whatever its start costs),
// waits a random pause, kills it with SIGKILL and hands the target to the
// caller's check. Files that the kills left beside the target (staged ones)
// are counted and removed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace wl::test {

struct KillLoopOptions {
  std::string program;
  std::vector<std::string> args;
  // The file the writer replaces.
  std::string target;
  int rounds = 300;
  // The pause between the round's first replacement and the kill is drawn
  // evenly from zero to this. A write should take a fair part of it.
  std::chrono::microseconds max_pause{40'000};
  unsigned seed = 20261215;
};

struct KillLoopReport {
  // Files other than the target found after the kills: proof that kills hit
  // the middle of writes.
  int files_left = 0;
  // Their names, for a check of their form.
  std::vector<std::string> left_names;
};

// Runs the rounds; check gets the round's number and fails it with an error.
// Fails also when the writer ends by itself, is not ended by SIGKILL, or never
// replaces the target within 20 seconds.
base::Result<KillLoopReport> RunKillLoop(const KillLoopOptions& options,
                                          const std::function<base::Error(int round)>& check);

}  // namespace wl::test
