// A scripted Windows setup host for the guided setup's tests: every call is
// an expectation of the test (gmock), so a step that asks Windows for
// something the test did not script fails.
#pragma once

#include <gmock/gmock.h>

#include "launcher/windowssetup/host.h"

namespace wl::deployment::testutil {

class MockSetupHost : public windowssetup::WindowsSetupHost {
 public:
  MOCK_METHOD(windowssetup::Inspection, Inspect, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Error, InstallDocker, (const base::Context& ctx, const windowssetup::Progress& progress),
              (override));
  MOCK_METHOD(base::Result<bool>, InstallWSL, (const base::Context& ctx, bool update), (override));
  MOCK_METHOD(base::Error, OpenDocker, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Error, Restart, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Error, SetResume, (bool on), (override));
  MOCK_METHOD(base::Error, SetStartOnLogin, (bool on), (override));
};

}  // namespace wl::deployment::testutil
