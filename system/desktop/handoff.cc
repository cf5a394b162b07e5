#include "base/json.h"
#include "base/json_reader.h"
#include "system/desktop/instance_internal.h"

namespace wl::system::internal {

std::string HandoffMessage(const std::vector<std::string>& args) {
  std::string message = base::Dump(base::Json{{"args", args}});
  if (message.size() > kMaxHandoff) message = base::Dump(base::Json{{"args", base::Json::array()}});
  return message;
}

std::vector<std::string> HandoffArgs(std::string_view data, bool too_long) {
  std::vector<std::string> args;
  auto parsed = base::Parse(data);
  if (too_long || !parsed) return args;
  // Our own message: exact keys, and an argument that is no text is dropped.
  base::JsonReader r(base::CannotReadWording, base::JsonKeys::kExact);
  for (const auto& a : r.Array(*parsed, "args")) {
    if (a.is_string()) args.push_back(a.get<std::string>());
  }
  return args;
}

}  // namespace wl::system::internal
