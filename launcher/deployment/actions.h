// The user's actions on the managed container: download, apply, start,
// stop, repair and revert, as the interface asks for them.
#pragma once

#include <string>

namespace wl::deployment {

struct ActionRequest {
  std::string action;                 // "action"
  std::string channel;                // "channel": read by "download" only
  std::string prepared_image_id;      // "preparedImageID": read by "apply" only
  bool confirm_interruption = false;  // "confirmInterruption"

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

}  // namespace wl::deployment
