// The user's actions on the managed container: download, apply, start,
// stop, repair and revert, as the interface asks for them.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/log.h"

#include "shell/record.h"

namespace wl::deployment {

struct ActionRequest {
  std::string action;                 // "action"
  std::string channel;                // "channel": read by "download" only
  std::string prepared_image_id;      // "preparedImageID": read by "apply" only
  bool confirm_interruption = false;  // "confirmInterruption"

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

// The most of an image download's output the status keeps: its last bytes.
inline constexpr size_t kBuildOutputCap = 65536;

class Deployment;

// The progress writer of every image pull: logs each chunk and keeps the last
// kBuildOutputCap bytes as the deployment's recent download output. Never
// fails. Thread-safe: the client's two output streams write at once.
class BuildOutputWriter final : public base::Writer {
 public:
  explicit BuildOutputWriter(Deployment& deployment) : deployment_(deployment) {}
  base::WriteResult Write(std::string_view bytes) override;

 private:
  Deployment& deployment_;
};

// Whether a failed container start says that the published port is taken on
// this computer, in the words of the engines the launcher meets.
bool PortTaken(const base::Error& err);

// The refusal of an operation while another holds the operation lock: a
// one-entry field-error list.
const base::Error& AnotherActionRuns();

}  // namespace wl::deployment

// Read from the interface: missing keys are empty, unknown keys ignored.
template <>
struct wl::shell::Record<wl::deployment::ActionRequest> {
  static constexpr std::string_view kName = "ActionRequest";
  static constexpr auto kKeys = std::tuple(Key("action", &deployment::ActionRequest::action),
                                           Key("channel", &deployment::ActionRequest::channel),
                                           Key("preparedImageID", &deployment::ActionRequest::prepared_image_id),
                                           Key("confirmInterruption", &deployment::ActionRequest::confirm_interruption));
};
