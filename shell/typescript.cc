#include "shell/typescript.h"

#include <fmt/format.h>

namespace wl::shell {

std::string TypeScriptDeclarations(const std::vector<Service>& services) {
  RecordTable all;
  for (const Service& s : services) all.Merge(s.records());
  std::string out =
      "// Generated from the launcher's bound services by `uihost --print-bridge-types`\n"
      "// (scripts/bridge-types.sh). Do not edit: a test compares this file with the C++ side.\n"
      "import { call, type Call } from \"./client\";\n";
  for (const auto& [name, decl] : all.records()) {
    out += fmt::format("\nexport interface {} {{\n", name);
    for (const RecordField& f : decl.fields) {
      out += fmt::format("  {}{}: {};\n", f.name, f.optional ? "?" : "", f.type);
    }
    out += "}\n";
  }
  for (const Service& s : services) {
    out += fmt::format("\nexport const {} = {{\n", s.name());
    for (const Method& m : s.methods()) {
      std::string params;
      std::string names;
      for (const Param& p : m.signature.params) {
        if (!names.empty()) {
          params += ", ";
          names += ", ";
        }
        params += fmt::format("{}: {}", p.name, p.type);
        names += p.name;
      }
      out += fmt::format("  {}: ({}): Call<{}> => call<{}>(\"{}.{}\", [{}]),\n", m.name, params, m.signature.result,
                         m.signature.result, s.name(), m.name, names);
    }
    out += "};\n";
  }
  return out;
}

}  // namespace wl::shell
