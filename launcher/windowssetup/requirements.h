// Whether this Windows can run what Wintrope needs, read by one PowerShell
// script. The script prints the raw facts (product type, build number) and
// the rule is decided here, where it can be tested.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "launcher/windowssetup/host.h"

namespace wl::windowssetup {

// The script's text. It uses single quotes only: Windows PowerShell 5.1
// mangles double quotes inside a -Command argument. With the hypervisor off
// it reads the processors, and throws 'Windows did not report
// virtualization support.' when there are none or one does not say.
std::string_view RequirementsScript();

// A workstation (product type 1) with build 19045, or 22631 or later.
bool WindowsSupported(long long product_type, long long build);

// The script's compressed JSON (keys in any letter case) as the fields it
// fills: boot_id, supported and virtualization. A document that does not
// decode is "read Windows requirements: <reason>"; one without a boot time
// is "Windows did not report when it started".
base::Result<WindowsSetupInfo> ReadRequirements(std::string_view output);

}  // namespace wl::windowssetup
