// A bound service: a name, methods called by name with a JSON array of
// arguments, an optional start hook and the marshaller that gives a failed
// call its error form.
//
// Methods are written either against JSON directly (AddJson) or as typed
// callables (Add), whose arguments are decoded by position and whose result
// is encoded by the codecs of record.h. A leading `const wl::base::Context&`
// parameter receives the call's context. Typed methods also describe
// themselves in TypeScript, with their parameters' names, so the page's
// declarations are generated from this table (see typescript.h):
//
//   s.Add("Resize", {"id", "columns", "rows"}, [this](std::string id, int columns, int rows) { ... });
//
// A Service is built on one thread and then handed to App::Register; after
// that it is only read.
#pragma once

#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "shell/record.h"

namespace wl::shell {

// The error form of a failed call: JSON text that reaches the page as the
// error's cause, or nothing for a plain error.
using Marshaller = std::function<std::optional<std::string>(const base::Error&)>;
using MethodFunc = std::function<base::Result<base::Json>(const base::Context& ctx, const base::Json& args)>;
// Runs when the application starts, with a context that ends at shutdown.
using StartHook = std::function<base::Error(const base::Context& ctx)>;

// The TypeScript form of a method, for the generated declarations.
struct Param {
  std::string name;
  std::string type;
};

struct Signature {
  std::vector<Param> params;
  std::string result = "unknown";
};

struct Method {
  std::string name;
  MethodFunc call;
  Signature signature;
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

template <class T>
std::string TsResult(RecordTable& records) {
  if constexpr (std::is_void_v<T>) {
    return "void";
  } else {
    return Codec<T>::TsName(records);
  }
}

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

base::Error ArgumentError(const base::Error& decoding);
base::Error ArgumentCountError(size_t want, size_t got);
// What is wrong with a method's parameter names, or nothing.
std::optional<std::string> ParamNamesProblem(const std::vector<std::string>& names);

template <class R>
base::Result<base::Json> ResultJson(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, base::Error>) {
    if (r) return std::unexpected(r);
    return base::Json(nullptr);
  } else if constexpr (requires { typename T::error_type; }) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return base::Json(nullptr);
    } else {
      return ToJson(*r);
    }
  } else {
    return ToJson(r);
  }
}

template <bool kWithContext, class F, class... A, size_t... I>
base::Result<base::Json> Invoke(const F& fn, const std::vector<std::string>& names, const base::Context& ctx,
                                const base::Json& args, std::index_sequence<I...>) {
  if (!args.is_array() || args.size() != sizeof...(A)) {
    return std::unexpected(ArgumentCountError(sizeof...(A), args.is_array() ? args.size() : 0));
  }
  std::tuple<std::remove_cvref_t<A>...> values;
  base::Error bad;
  ((bad = bad ? bad : Codec<std::remove_cvref_t<A>>::Decode(args[I], std::get<I>(values), Path(names[I]))), ...);
  if (bad) return std::unexpected(ArgumentError(bad));
  auto call = [&]() -> decltype(auto) {
    if constexpr (kWithContext) {
      return fn(ctx, std::move(std::get<I>(values))...);
    } else {
      return fn(std::move(std::get<I>(values))...);
    }
  };
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    return base::Json(nullptr);
  } else {
    return ResultJson(call());
  }
}

template <class Ret, class F, class Args>
struct Binder;

template <class Ret, class F, class First, class... Rest>
  requires std::is_same_v<std::remove_cvref_t<First>, base::Context>
struct Binder<Ret, F, std::tuple<First, Rest...>> {
  static constexpr size_t kParams = sizeof...(Rest);
  static MethodFunc Make(F fn, std::vector<std::string> names) {
    return [fn = std::move(fn), names = std::move(names)](const base::Context& ctx, const base::Json& args) {
      return Invoke<true, F, Rest...>(fn, names, ctx, args, std::index_sequence_for<Rest...>{});
    };
  }
  static std::vector<std::string> Types(RecordTable& r) { return {Codec<std::remove_cvref_t<Rest>>::TsName(r)...}; }
};

template <class Ret, class F, class... A>
struct Binder<Ret, F, std::tuple<A...>> {
  static constexpr size_t kParams = sizeof...(A);
  static MethodFunc Make(F fn, std::vector<std::string> names) {
    return [fn = std::move(fn), names = std::move(names)](const base::Context& ctx, const base::Json& args) {
      return Invoke<false, F, A...>(fn, names, ctx, args, std::index_sequence_for<A...>{});
    };
  }
  static std::vector<std::string> Types(RecordTable& r) { return {Codec<std::remove_cvref_t<A>>::TsName(r)...}; }
};

}  // namespace detail

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  // A method that takes and returns JSON as it is.
  Service& AddJson(std::string method, MethodFunc fn, Signature signature = {});

  // A typed method: any callable whose parameters are an optional leading
  // `const base::Context&` and then values that cross the bridge (see
  // record.h), returning void, such a value, base::Error or base::Result<T>.
  // params names the other parameters, once each and in order; the page's
  // declaration of the method uses the names, and error texts about an
  // argument name it. Calls run concurrently, so fn is called as const and
  // must be safe to call from several threads at once.
  template <class F, size_t N>
  Service& Add(std::string method, const char* const (&params)[N], F fn) {
    static_assert(N == Bound<F>::kParams, "name each parameter of the method once");
    return Bind(std::move(method), std::vector<std::string>(std::begin(params), std::end(params)), std::move(fn));
  }
  // The same for a method without parameters.
  template <class F>
  Service& Add(std::string method, F fn) {
    static_assert(Bound<F>::kParams == 0, "name the method's parameters");
    return Bind(std::move(method), {}, std::move(fn));
  }

  // A member function of an object that outlives the service.
  template <class C, class R, class... A, size_t N>
  Service& Add(std::string method, const char* const (&params)[N], C* object, R (C::*member)(A...)) {
    return Add(std::move(method), params, [object, member](A... a) -> R { return (object->*member)(std::forward<A>(a)...); });
  }
  template <class C, class R, class... A, size_t N>
  Service& Add(std::string method, const char* const (&params)[N], const C* object, R (C::*member)(A...) const) {
    return Add(std::move(method), params, [object, member](A... a) -> R { return (object->*member)(std::forward<A>(a)...); });
  }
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
  // Mistakes in the methods' descriptions (a parameter name that is not a
  // TypeScript name, a key listed twice): a service with any is refused at
  // registration.
  std::vector<std::string> problems() const;

 private:
  template <class F>
  using Bound = detail::Binder<typename detail::CallableTraits<std::remove_cvref_t<F>>::Ret, std::remove_cvref_t<F>,
                               typename detail::CallableTraits<std::remove_cvref_t<F>>::Args>;

  template <class F>
  Service& Bind(std::string method, std::vector<std::string> names, F fn) {
    using Traits = detail::CallableTraits<std::remove_cvref_t<F>>;
    Signature sig;
    std::vector<std::string> types = Bound<F>::Types(records_);
    for (size_t i = 0; i < types.size(); ++i) sig.params.push_back({names[i], std::move(types[i])});
    sig.result = detail::TsResult<typename detail::ResultOf<typename Traits::Ret>::Value>(records_);
    if (std::optional<std::string> p = detail::ParamNamesProblem(names)) problems_.push_back(method + ": " + *p);
    return AddJson(std::move(method), Bound<F>::Make(std::move(fn), std::move(names)), std::move(sig));
  }

  std::string name_;
  std::vector<Method> methods_;
  StartHook start_;
  Marshaller marshal_;
  RecordTable records_;
  std::vector<std::string> problems_;
};

}  // namespace wl::shell
