#include "shell/typescript.h"

#include <gtest/gtest.h>

namespace demo {

struct Recent {
  std::string text;
  bool earlier = false;
  std::string field;
  std::string bytes;
};

}  // namespace demo

template <>
struct wl::shell::Record<demo::Recent> {
  static constexpr std::string_view kName = "Recent";
  static constexpr auto kKeys = std::tuple(Key("text", &demo::Recent::text), Key("earlier", &demo::Recent::earlier),
                                           Key("field", &demo::Recent::field).OmitEmpty(),
                                           Key("bytes", &demo::Recent::bytes).Base64().NullWhenEmpty());
};

namespace wl::shell {
namespace {

TEST(TypeScriptTest, DeclaresRecordsAndOneStubPerMethodWithItsParametersNames) {
  std::vector<Service> services;
  services.emplace_back("LogService");
  services.back().Add("Recent", []() -> base::Result<demo::Recent> { return demo::Recent{}; });
  services.back().Add("Failed", {"place", "message"}, [](std::string, std::string) {});
  // A record that two services use is declared once.
  services.emplace_back("Other");
  services.back().Add("Since", {"after"}, [](const base::Context&, demo::Recent) { return std::vector<demo::Recent>{}; });
  std::string ts = TypeScriptDeclarations(services);
  EXPECT_EQ(ts,
            "// Generated from the launcher's bound services by `uihost --print-bridge-types`\n"
            "// (scripts/bridge-types.sh). Do not edit: a test compares this file with the C++ side.\n"
            "import { call, type Call } from \"./client\";\n"
            "\n"
            "export interface Recent {\n"
            "  text: string;\n"
            "  earlier: boolean;\n"
            "  field?: string;\n"
            "  bytes: string | null;\n"
            "}\n"
            "\n"
            "export const LogService = {\n"
            "  Recent: (): Call<Recent> => call<Recent>(\"LogService.Recent\", []),\n"
            "  Failed: (place: string, message: string): Call<void> => call<void>(\"LogService.Failed\", [place, message]),\n"
            "};\n"
            "\n"
            "export const Other = {\n"
            "  Since: (after: Recent): Call<Recent[]> => call<Recent[]>(\"Other.Since\", [after]),\n"
            "};\n");
}

}  // namespace
}  // namespace wl::shell
