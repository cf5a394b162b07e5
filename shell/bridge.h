// The wire protocol between the page and the application, the same on
// every transport (the window's custom scheme and the loopback test door):
//
//   POST /rpc/<Service>.<Method>   body: JSON array of arguments
//        header X-Call-Id: the page's id for the call, for /cancel
//        200 {"ok":true,"result":...} | {"ok":false,"message":"...","cause":...}
//        404 for an unknown name, 400 for arguments that are not an array
//   POST /cancel                   body: the call id; ends the call's context
//   GET  /events?after=N           long poll: {"next":M,"events":[{"name","data"}]}
//        without after: at once, with the current number and no events
//   GET  anything else             the embedded interface files
//
// A transport hands each request to Handle and sends the response it gets;
// checks of who may send requests belong to the transport.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace wl::shell {

inline constexpr std::string_view kCallIdHeader = "X-Call-Id";

struct Request {
  std::string method;   // "GET", "POST"
  std::string path;     // without the query
  std::string query;    // without the "?"
  std::string call_id;  // the X-Call-Id header
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct BridgeOptions {
  // The longest wait of an events poll. Default: 25 s, under the time after
  // which a browser or a proxy gives up on a quiet request.
  base::Clock::duration events_wait = std::chrono::seconds(25);
};

class Bridge {
 public:
  // app and assets outlive the bridge.
  Bridge(App& app, const Assets& assets, BridgeOptions options = {});

  // Answers through done exactly once: at once for files and cancels, on a
  // call's own thread for calls and event polls.
  void Handle(Request request, std::function<void(Response)> done);

  // Whether a path belongs to the protocol rather than to the files.
  static bool IsProtocolPath(std::string_view path);

 private:
  Response File(const Request& request) const;

  App& app_;
  const Assets& assets_;
  BridgeOptions options_;
};

// The headers every answer carries.
void AddStandardHeaders(Response& response, bool protocol);

// "Not Found" for 404 and so on, for transports that need a reason phrase.
std::string_view StatusText(int status);

}  // namespace wl::shell
