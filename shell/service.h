// A bound service: a name, methods called by name with a JSON array of
// arguments, an optional start hook and the marshaller that gives a failed
// call its error form.
//
// Methods are written either against JSON directly (AddJson) or as typed
// callables (Add), whose arguments are decoded by position with from_json and
// whose result is encoded with to_json. A leading `const wl::base::Context&`
// parameter receives the call's context. Typed methods also describe
// themselves in TypeScript, so the page's declarations are generated from
// this table (see typescript.h).
//
// A Service is built on one thread and then handed to App::Register; after
// that it is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"

namespace wl::shell {

// The error form of a failed call: JSON text that reaches the page as the
// error's cause, or nothing for a plain error.
using Marshaller = std::function<std::optional<std::string>(const base::Error&)>;
using MethodFunc = std::function<base::Result<base::Json>(const base::Context& ctx, const base::Json& args)>;
// Runs when the application starts, with a context that ends at shutdown.
using StartHook = std::function<base::Error(const base::Context& ctx)>;

// The TypeScript form of a method, for the generated declarations.
struct Signature {
  std::vector<std::string> params;
  std::string result = "unknown";
};

struct Method {
  std::string name;
  MethodFunc call;
  Signature signature;
};

// TypeScript declarations of the records that methods take or return, by
// name, with a check that the C++ encoding has the declared keys.
struct RecordField {
  std::string name;
  std::string type;
  bool optional = false;  // left out of the JSON when empty
};

struct RecordDecl {
  std::vector<RecordField> fields;
  // The JSON of a default-constructed value: its keys must match the fields.
  std::function<base::Json()> sample;
};

using RecordTable = std::map<std::string, RecordDecl, std::less<>>;

// Specialise for each record type that crosses the bridge:
//   template <> struct shell::TsRecord<Recent> {
//     static constexpr std::string_view kName = "Recent";
//     static void Fields(shell::FieldList& f) {
//       f.Add<std::string>("text"); f.Add<bool>("earlier"); f.Add<std::string>("path");
//     }
//   };
template <class T>
struct TsRecord;

class FieldList;

// The TypeScript name of a C++ type; records are added to the table.
template <class T, class = void>
struct TsType;

template <class T>
std::string TsName(RecordTable& records) {
  return TsType<std::remove_cvref_t<T>>::Name(records);
}

class FieldList {
 public:
  explicit FieldList(RecordTable& records) : records_(records) {}
  template <class T>
  FieldList& Add(std::string name) {
    fields_.push_back({std::move(name), TsName<T>(records_), false});
    return *this;
  }
  template <class T>
  FieldList& Optional(std::string name) {
    fields_.push_back({std::move(name), TsName<T>(records_), true});
    return *this;
  }
  std::vector<RecordField> Take() { return std::move(fields_); }

 private:
  RecordTable& records_;
  std::vector<RecordField> fields_;
};

template <>
struct TsType<std::string> {
  static std::string Name(RecordTable&) { return "string"; }
};
template <>
struct TsType<bool> {
  static std::string Name(RecordTable&) { return "boolean"; }
};
template <class T>
struct TsType<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static std::string Name(RecordTable&) { return "number"; }
};
template <>
struct TsType<base::Json> {
  static std::string Name(RecordTable&) { return "unknown"; }
};
template <>
struct TsType<void> {
  static std::string Name(RecordTable&) { return "void"; }
};
template <class T>
struct TsType<std::vector<T>> {
  static std::string Name(RecordTable& r) {
    std::string inner = TsName<T>(r);
    if (inner.find(' ') != std::string::npos) return "(" + inner + ")[]";
    return inner + "[]";
  }
};
template <class T>
struct TsType<std::optional<T>> {
  static std::string Name(RecordTable& r) { return TsName<T>(r) + " | null"; }
};
template <class T>
struct TsType<std::map<std::string, T>> {
  static std::string Name(RecordTable& r) { return "Record<string, " + TsName<T>(r) + ">"; }
};
template <class T>
struct TsType<T, std::void_t<decltype(TsRecord<T>::kName)>> {
  static std::string Name(RecordTable& r) {
    std::string name(TsRecord<T>::kName);
    if (r.find(name) == r.end()) {
      r[name];  // placed first, so that a record that holds itself ends
      FieldList list(r);
      TsRecord<T>::Fields(list);
      r[name] = RecordDecl{list.Take(), [] { return base::Json(T{}); }};
    }
    return name;
  }
};

namespace detail {

template <class T>
struct ResultOf {
  using Value = T;
};
template <class T>
struct ResultOf<base::Result<T>> {
  using Value = T;
};
template <>
struct ResultOf<base::Error> {
  using Value = void;
};

template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

// Arguments that do not fit the method: a fault of the caller, kept apart
// from the method's own failures.
class BadArguments final : public base::ErrorNode {
 public:
  explicit BadArguments(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

base::Error ArgumentError(size_t index, std::string_view what);
base::Error ArgumentCountError(size_t want, size_t got);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// nlohmann-json 3.11.2 has no std::optional: an argument or a result of
// that type is null or the value.
template <class T>
base::Result<T> Decode(const base::Json& args, size_t index) {
  try {
    const base::Json& v = args.at(index);
    if constexpr (IsOptional<T>::value) {
      if (v.is_null()) return T();
      return T(v.get<typename T::value_type>());
    } else {
      return v.get<T>();
    }
  } catch (const std::exception& e) {
    return std::unexpected(ArgumentError(index, e.what()));
  }
}

template <class T>
base::Json Encode(T&& v) {
  if constexpr (IsOptional<std::remove_cvref_t<T>>::value) {
    if (!v) return base::Json(nullptr);
    return base::Json(*std::forward<T>(v));
  } else {
    return base::Json(std::forward<T>(v));
  }
}

template <class R>
base::Result<base::Json> ToJson(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, base::Error>) {
    if (r) return std::unexpected(r);
    return base::Json(nullptr);
  } else if constexpr (requires { typename T::error_type; }) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return base::Json(nullptr);
    } else {
      return Encode(std::move(*r));
    }
  } else {
    return Encode(std::forward<R>(r));
  }
}


template <bool kWithContext, class F, class... A, size_t... I>
base::Result<base::Json> Invoke(const F& fn, const base::Context& ctx, const base::Json& args, std::index_sequence<I...>) {
  if (!args.is_array() || args.size() != sizeof...(A)) {
    return std::unexpected(ArgumentCountError(sizeof...(A), args.is_array() ? args.size() : 0));
  }
  std::tuple<base::Result<std::remove_cvref_t<A>>...> decoded{Decode<std::remove_cvref_t<A>>(args, I)...};
  base::Error bad;
  ((!bad && !std::get<I>(decoded) ? (void)(bad = std::get<I>(decoded).error()) : (void)0), ...);
  if (bad) return std::unexpected(bad);
  if constexpr (kWithContext) {
    using R = decltype(fn(ctx, std::move(*std::get<I>(decoded))...));
    if constexpr (std::is_void_v<R>) {
      fn(ctx, std::move(*std::get<I>(decoded))...);
      return base::Json(nullptr);
    } else {
      return ToJson(fn(ctx, std::move(*std::get<I>(decoded))...));
    }
  } else {
    using R = decltype(fn(std::move(*std::get<I>(decoded))...));
    if constexpr (std::is_void_v<R>) {
      fn(std::move(*std::get<I>(decoded))...);
      return base::Json(nullptr);
    } else {
      return ToJson(fn(std::move(*std::get<I>(decoded))...));
    }
  }
}

template <class Ret, class F, class Args>
struct Binder;

template <class Ret, class F, class First, class... Rest>
  requires std::is_same_v<std::remove_cvref_t<First>, base::Context>
struct Binder<Ret, F, std::tuple<First, Rest...>> {
  static MethodFunc Make(F fn) {
    return [fn = std::move(fn)](const base::Context& ctx, const base::Json& args) {
      return Invoke<true, F, Rest...>(fn, ctx, args, std::index_sequence_for<Rest...>{});
    };
  }
  static std::vector<std::string> Params(RecordTable& r) { return {TsName<Rest>(r)...}; }
};

template <class Ret, class F, class... A>
struct Binder<Ret, F, std::tuple<A...>> {
  static MethodFunc Make(F fn) {
    return [fn = std::move(fn)](const base::Context& ctx, const base::Json& args) {
      return Invoke<false, F, A...>(fn, ctx, args, std::index_sequence_for<A...>{});
    };
  }
  static std::vector<std::string> Params(RecordTable& r) { return {TsName<A>(r)...}; }
};

}  // namespace detail

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  // A method that takes and returns JSON as it is.
  Service& AddJson(std::string method, MethodFunc fn, Signature signature = {});

  // A typed method: any callable whose parameters are an optional leading
  // `const base::Context&` and then JSON-decodable values, returning void, a
  // value, base::Error or base::Result<T>. Calls run concurrently, so it is
  // called as const and must be safe to call from several threads at once.
  template <class F>
  Service& Add(std::string method, F fn) {
    using Traits = detail::CallableTraits<std::remove_cvref_t<F>>;
    using B = detail::Binder<typename Traits::Ret, std::remove_cvref_t<F>, typename Traits::Args>;
    Signature sig;
    sig.params = B::Params(records_);
    sig.result = TsName<typename detail::ResultOf<typename Traits::Ret>::Value>(records_);
    return AddJson(std::move(method), B::Make(std::move(fn)), std::move(sig));
  }

  // A member function of an object that outlives the service.
  template <class C, class R, class... A>
  Service& Add(std::string method, C* object, R (C::*member)(A...)) {
    return Add(std::move(method), [object, member](A... a) -> R { return (object->*member)(std::forward<A>(a)...); });
  }
  template <class C, class R, class... A>
  Service& Add(std::string method, const C* object, R (C::*member)(A...) const) {
    return Add(std::move(method), [object, member](A... a) -> R { return (object->*member)(std::forward<A>(a)...); });
  }

  Service& OnStart(StartHook hook) {
    start_ = std::move(hook);
    return *this;
  }
  // The service's own error form; without one the application's is used.
  Service& WithMarshaller(Marshaller m) {
    marshal_ = std::move(m);
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<Method>& methods() const { return methods_; }
  const Method* Find(std::string_view method) const;
  const StartHook& start_hook() const { return start_; }
  const Marshaller& marshaller() const { return marshal_; }
  const RecordTable& records() const { return records_; }

 private:
  std::string name_;
  std::vector<Method> methods_;
  StartHook start_;
  Marshaller marshal_;
  RecordTable records_;
};

}  // namespace wl::shell
