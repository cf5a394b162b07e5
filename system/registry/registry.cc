/*
 * Keeps an in-memory registry as a map of keys to maps of values under one mutex, next to the two
 * shared errors callers compare against and, outside Windows, a registry whose queries all fail
 * with a missing key. Names are folded to ASCII lower case on the way in and on lookup, so any
 * ASCII casing finds the same entry.
 */
#include "system/registry/registry.h"

#include "base/text.h"

namespace wl::registry {
namespace {

// Registry key and value names are case-insensitive.
std::string Fold(const std::string& s) { return base::AsciiLower(s); }

#ifndef _WIN32
class NoRegistry final : public Registry {
 public:
  base::Result<Value> Query(Root, const std::string&, const std::string&) const override {
    return base::Fail(KeyNotFound());
  }
  base::Error Set(Root, const std::string&, const std::string&, const Value&) override {
    return base::New("the registry is not available on this system");
  }
  base::Error Delete(Root, const std::string&, const std::string&) override { return base::Error(); }
};
#endif

}  // namespace

const base::Error& KeyNotFound() {
  static const base::Error e = base::New("registry key not found");
  return e;
}

const base::Error& ValueNotFound() {
  static const base::Error e = base::New("registry value not found");
  return e;
}

#ifndef _WIN32
Registry& System() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static NoRegistry* r = new NoRegistry();
  return *r;
}
#endif

void MemoryRegistry::AddKey(Root root, const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  // Indexing inserts an empty map for a new key and leaves an existing key's values alone; Query
  // then answers ValueNotFound instead of KeyNotFound.
  keys_[{root, Fold(key)}];
}

base::Result<Value> MemoryRegistry::Query(Root root, const std::string& key, const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto k = keys_.find({root, Fold(key)});
  if (k == keys_.end()) return base::Fail(KeyNotFound());
  auto v = k->second.find(Fold(name));
  if (v == k->second.end()) return base::Fail(ValueNotFound());
  return v->second;
}

base::Error MemoryRegistry::Set(Root root, const std::string& key, const std::string& name, const Value& value) {
  std::lock_guard<std::mutex> g(mu_);
  keys_[{root, Fold(key)}][Fold(name)] = value;
  return base::Error();
}

base::Error MemoryRegistry::Delete(Root root, const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  auto k = keys_.find({root, Fold(key)});
  // The key stays even when its last value goes.
  if (k != keys_.end()) k->second.erase(Fold(name));
  return base::Error();
}

}  // namespace wl::registry
