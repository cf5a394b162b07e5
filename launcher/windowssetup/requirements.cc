/*
 * Asks Windows for its facts with one PowerShell script and turns the printed JSON into a
 * WindowsSetupInfo. ReadRequirements decodes the answer and passes product type and build to
 * WindowsSupported, whose verdict alone is kept.
 */
#include "launcher/windowssetup/requirements.h"

#include "base/json.h"
#include "base/json_reader.h"

namespace wl::windowssetup {

// A running hypervisor settles the question, so the processors are asked only without one, and
// then each must report the firmware setting as enabled. 'Stop' makes a failed query end the
// script instead of printing half an answer.
std::string_view RequirementsScript() {
  return "$ErrorActionPreference = 'Stop'; "
         "$os = Get-CimInstance -ClassName Win32_OperatingSystem; "
         "$cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
         "$virtualization = [bool]$cs.HypervisorPresent; "
         "if (-not $virtualization) { "
         "$cpus = @(Get-CimInstance -ClassName Win32_Processor); "
         "if ($cpus.Count -eq 0 -or @($cpus | Where-Object { $null -eq $_.VirtualizationFirmwareEnabled }).Count -gt 0) "
         "{ throw 'Windows did not report virtualization support.' }; "
         "$virtualization = @($cpus | Where-Object { -not $_.VirtualizationFirmwareEnabled }).Count -eq 0 }; "
         "[pscustomobject]@{ "
         "bootID = $os.LastBootUpTime.ToUniversalTime().ToString('o'); "
         "productType = [int]$os.ProductType; "
         "buildNumber = [int]$os.BuildNumber; "
         "virtualization = $virtualization } | ConvertTo-Json -Compress";
}

bool WindowsSupported(long long product_type, long long build) {
  // 19045 stands alone: 19046 and 22630 fail, 22631 passes.
  return product_type == 1 && (build == 19045 || build >= 22631);
}

base::Result<WindowsSetupInfo> ReadRequirements(std::string_view output) {
  auto doc = base::Parse(output);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "read Windows requirements"));
  if (!doc->is_object()) return base::Fail("read Windows requirements: the answer is no object");
  base::JsonReader read;
  WindowsSetupInfo info;
  info.boot_id = read.Text(*doc, "bootID");
  int64_t product_type = read.Int(*doc, "productType");
  int64_t build = read.Int(*doc, "buildNumber");
  info.virtualization = read.Bool(*doc, "virtualization");
  // The reader keeps an error from the four reads above, so this one check must come before their
  // values are used.
  if (base::Error e = read.Err()) return base::Fail(base::Wrap(e, "read Windows requirements"));
  // Catches a missing bootID as well as an empty one.
  if (info.boot_id.empty()) return base::Fail("Windows did not report when it started");
  info.supported = WindowsSupported(product_type, build);
  return info;
}

}  // namespace wl::windowssetup
