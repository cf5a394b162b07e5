#include "shell/typescript.h"

#include <fmt/format.h>

#include <set>

namespace wl::shell {
namespace {

RecordTable AllRecords(const std::vector<Service>& services) {
  RecordTable all;
  for (const Service& s : services) {
    for (const auto& [name, decl] : s.records()) all.emplace(name, decl);
  }
  return all;
}

// Whether a JSON value may stand for a TypeScript type. Only the plain kinds
// are checked; records and unions are left to their own declarations.
bool KindMatches(const std::string& type, const base::Json& v) {
  if (v.is_null()) return true;
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "number") return v.is_number();
  if (type.ends_with("[]")) return v.is_array();
  return true;
}

}  // namespace

std::string TypeScriptDeclarations(const std::vector<Service>& services) {
  std::string out =
      "// Generated from the launcher's bound services by `uihost --print-bridge-types`\n"
      "// (scripts/bridge-types.sh). Do not edit: a test compares this file with the C++ side.\n"
      "import { call, type Call } from \"./client\";\n";
  for (const auto& [name, decl] : AllRecords(services)) {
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
      for (size_t i = 0; i < m.signature.params.size(); ++i) {
        if (i > 0) {
          params += ", ";
          names += ", ";
        }
        params += fmt::format("arg{}: {}", i + 1, m.signature.params[i]);
        names += fmt::format("arg{}", i + 1);
      }
      out += fmt::format("  {}: ({}): Call<{}> => call<{}>(\"{}.{}\", [{}]),\n", m.name, params, m.signature.result,
                         m.signature.result, s.name(), m.name, names);
    }
    out += "};\n";
  }
  return out;
}

base::Error CheckRecords(const std::vector<Service>& services) {
  std::string problems;
  auto add = [&](std::string p) {
    if (!problems.empty()) problems += "; ";
    problems += p;
  };
  for (const auto& [name, decl] : AllRecords(services)) {
    base::Json sample;
    try {
      sample = decl.sample();
    } catch (const std::exception& e) {
      add(fmt::format("{} does not encode: {}", name, e.what()));
      continue;
    }
    if (!sample.is_object()) {
      add(fmt::format("{} does not encode as an object", name));
      continue;
    }
    std::set<std::string> declared;
    for (const RecordField& f : decl.fields) {
      declared.insert(f.name);
      auto it = sample.find(f.name);
      if (it == sample.end()) {
        if (!f.optional) add(fmt::format("{}.{} is declared but not encoded", name, f.name));
        continue;
      }
      if (!KindMatches(f.type, *it)) add(fmt::format("{}.{} is declared {} but encodes as {}", name, f.name, f.type, it->type_name()));
    }
    for (const auto& [key, value] : sample.items()) {
      if (!declared.contains(key)) add(fmt::format("{}.{} is encoded but not declared", name, key));
    }
  }
  if (problems.empty()) return {};
  return base::New("bridge records differ from their declarations: " + problems);
}

}  // namespace wl::shell
