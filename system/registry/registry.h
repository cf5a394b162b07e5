// The Windows registry, as the launcher reads and writes it: environment Path
// values, the Docker Desktop uninstall key and the current user's Run and
// RunOnce keys. Linux has no registry, so its form finds nothing; tests use
// MemoryRegistry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/errors.h"

namespace wl::registry {

enum class Root { kLocalMachine, kCurrentUser };

enum class ValueType { kString, kExpandString, kDword, kBinary, kMultiString };

struct Value {
  ValueType type = ValueType::kString;
  std::string data;  // UTF-8 text for string types, raw bytes otherwise
};

// Errors a caller tells apart: base::Is(err, KeyNotFound()).
const base::Error& KeyNotFound();
const base::Error& ValueNotFound();

// Thread-safe.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Result<Value> Query(Root root, const std::string& key, const std::string& name) const = 0;
  virtual base::Error Set(Root root, const std::string& key, const std::string& name, const Value& value) = 0;
  virtual base::Error Delete(Root root, const std::string& key, const std::string& name) = 0;
};

// The system's registry: the real one on Windows, an empty one elsewhere.
Registry& System();

class MemoryRegistry final : public Registry {
 public:
  // Makes the key exist without values.
  void AddKey(Root root, const std::string& key);
  base::Result<Value> Query(Root root, const std::string& key, const std::string& name) const override;
  base::Error Set(Root root, const std::string& key, const std::string& name, const Value& value) override;
  base::Error Delete(Root root, const std::string& key, const std::string& name) override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<Root, std::string>, std::map<std::string, Value>> keys_;
};

}  // namespace wl::registry
