#include "launcher/deployment/status.h"

#include <algorithm>

#include "base/text.h"

namespace wl::deployment {
namespace {

// The image may be installed or reverted to: the launcher offers its
// channel and it came from a verified release.
bool Verified(const PreparedImage& p, const std::function<bool(std::string_view)>& allows) {
  return p.release.has_value() && allows(p.channel);
}

}  // namespace

base::Error ReconcileImages(Status& s, StatusMarks& marks, const std::optional<std::string>& container,
                            const std::function<base::Result<std::vector<std::string>>()>& list,
                            const std::function<bool(std::string_view)>& allows) {
  bool listed_ok = true;
  if (s.prepared || s.previous || (!container && marks.installed)) {
    base::Result<std::vector<std::string>> ids = list();
    if (!ids) {
      listed_ok = false;
      if (!container) {
        s.message = ids.error().Text();
        return ids.error();
      }
      s.warnings.push_back({base::English("Launcher couldn’t check which Wintrope versions are downloaded, so "
                                          "updates and reverting wait until it can."),
                            ids.error().Text()});
    } else {
      auto has = [&](const std::string& id) { return std::find(ids->begin(), ids->end(), id) != ids->end(); };
      if (s.prepared && !has(s.prepared->image_id)) s.prepared.reset();
      if (s.previous && !has(s.previous->image_id)) s.previous.reset();
      if (!container && marks.installed && !(s.installed && has(s.installed->image_id))) {
        // An image from a verified release can be downloaded again, so the
        // installation stays and a repair is offered; any other is gone.
        if (s.installed && s.installed->release) {
          marks.recoverable = true;
        } else {
          s.installed.reset();
          marks.installed = false;
        }
      }
    }
  }
  s.can_apply = listed_ok && s.prepared && Verified(*s.prepared, allows);
  s.can_revert = listed_ok && s.previous && Verified(*s.previous, allows) &&
                (container ? s.previous->image_id != *container : marks.installed);
  if (!container) s.message = "Ready to create the container.";
  return base::Error();
}

}  // namespace wl::deployment
