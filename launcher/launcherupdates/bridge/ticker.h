// The clock of the automatic update checks: a tick every period, measured
// from the ticker's start, so a slow check does not push later ones back.
// Ticks missed while nobody waited are dropped, not queued.
//
// A ticker is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/errors.h"

namespace wl::launcherupdates::bridge {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; ctx's error when ctx ends first.
  virtual base::Error Wait(const base::Context& ctx) = 0;
};

// Makes the ticker of one period; the update service's clock seam.
using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds period)>;

// Ticks on the steady clock.
std::unique_ptr<Ticker> NewSteadyTicker(std::chrono::nanoseconds period);

}  // namespace wl::launcherupdates::bridge
