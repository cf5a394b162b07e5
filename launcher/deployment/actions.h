// The user's actions on the managed container: download, apply, start,
// stop, repair and revert, as the interface asks for them.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/log.h"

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

}  // namespace wl::deployment
