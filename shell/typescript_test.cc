#include "shell/typescript.h"

#include <gtest/gtest.h>

namespace demo {

struct Recent {
  std::string text;
  bool earlier = false;
  std::optional<std::string> field;
};
inline void to_json(wl::base::Json& j, const Recent& r) {
  j = wl::base::Json{{"text", r.text}, {"earlier", r.earlier}};
  if (r.field) j["field"] = *r.field;
}

// Encodes a key it does not declare, and a number declared as text.
struct Drifted {
  int count = 0;
};
inline void to_json(wl::base::Json& j, const Drifted& d) { j = wl::base::Json{{"count", d.count}, {"extra", 1}}; }

}  // namespace demo

template <>
struct wl::shell::TsRecord<demo::Recent> {
  static constexpr std::string_view kName = "Recent";
  static void Fields(wl::shell::FieldList& f) {
    f.Add<std::string>("text").Add<bool>("earlier").Optional<std::string>("field");
  }
};
template <>
struct wl::shell::TsRecord<demo::Drifted> {
  static constexpr std::string_view kName = "Drifted";
  static void Fields(wl::shell::FieldList& f) { f.Add<std::string>("count").Add<bool>("gone"); }
};

namespace wl::shell {
namespace {

TEST(TypeScriptTest, DeclaresRecordsAndOneStubPerMethod) {
  std::vector<Service> services;
  services.emplace_back("LogService");
  services.back().Add("Recent", []() -> base::Result<demo::Recent> { return demo::Recent{}; });
  services.back().Add("Failed", [](std::string, std::string) {});
  ASSERT_FALSE(CheckRecords(services));
  std::string ts = TypeScriptDeclarations(services);
  EXPECT_NE(ts.find("export interface Recent {\n  text: string;\n  earlier: boolean;\n  field?: string;\n}\n"),
            std::string::npos)
      << ts;
  EXPECT_NE(ts.find("export const LogService = {\n"
                    "  Recent: (): Call<Recent> => call<Recent>(\"LogService.Recent\", []),\n"
                    "  Failed: (arg1: string, arg2: string): Call<void> => call<void>(\"LogService.Failed\", [arg1, arg2]),\n"
                    "};\n"),
            std::string::npos)
      << ts;
}

TEST(TypeScriptTest, ARecordThatDriftsFromItsDeclarationIsCaught) {
  std::vector<Service> services;
  services.emplace_back("S");
  services.back().Add("M", [] { return demo::Drifted{}; });
  EXPECT_EQ(CheckRecords(services).Text(),
            "bridge records differ from their declarations: Drifted.count is declared string but encodes as number; "
            "Drifted.gone is declared but not encoded; Drifted.extra is encoded but not declared");
}

}  // namespace
}  // namespace wl::shell
