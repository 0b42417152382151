// The bridge between the page and the services: (service, method) → a handler that takes the
// JSON argument array and answers a JSON result or an error text.
//
// Services register their bound methods explicitly, in bind order, before serving starts:
//   bridge.bind("scanner", &scanService).method("Scan", &scanner::Service::Scan);
// Arguments are converted by the method's parameter types and checked strictly, so a call with
// the wrong count or a wrong type is answered with an error and never reaches the method.
// Results are converted by the return type: void → null, T → its JSON, Result<T> / Status → the
// value (null for Status) or the error's text. A vector result that is empty is sent as null
// (the page's convention for empty lists); a method that must answer [] returns nlohmann::json.
//
// Threads: binding happens on one thread before call() is used; afterwards the tables are only
// read, so call() is safe from many threads at once and blocks exactly as long as the method.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/base/error.h"
#include "backend/base/json.h"
#include "backend/base/strings.h"

namespace kelvaro::shell {

using Json = nlohmann::json;

// A bound method: takes the argument array, answers the result or an error.
using Handler = std::function<base::Result<Json>(const Json& args)>;

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsExpected : std::false_type {};
template <typename T>
struct IsExpected<std::expected<T, base::Error>> : std::true_type {};

using base::jsonKind;

template <typename T>
base::Result<T> fromJson(const Json& j) {
  if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return base::fail("expected a boolean, got " + jsonKind(j));
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Integers only: 1.5 for a count is a caller's mistake, not something to round.
    if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return base::fail("number out of range: " + j.dump());
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      int64_t v = j.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return base::fail("number out of range: " + j.dump());
      return static_cast<T>(v);
    }
    if (j.is_number_float()) {
      double d = j.get<double>();
      // JSON writers may send 3 as 3.0; a whole number is still an integer.
      if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
          d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
        return static_cast<T>(d);
      return base::fail("expected an integer, got " + j.dump());
    }
    return base::fail("expected an integer, got " + jsonKind(j));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return base::fail("expected a number, got " + jsonKind(j));
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return base::fail("expected a string, got " + jsonKind(j));
    return j.get<std::string>();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto v = fromJson<typename T::value_type>(j);
    if (!v) return base::fail(v.error());
    return T(std::move(*v));
  } else if constexpr (IsVector<T>::value) {
    // An empty list travels as null.
    if (j.is_null()) return T{};
    if (!j.is_array()) return base::fail("expected an array, got " + jsonKind(j));
    T out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      auto v = fromJson<typename T::value_type>(j[i]);
      if (!v) return base::fail(base::strf("element %d: %s", static_cast<int>(i + 1), v.error().text().c_str()));
      out.push_back(std::move(*v));
    }
    return out;
  } else {
    // A record with its own from_json.
    if (!j.is_object()) return base::fail("expected an object, got " + jsonKind(j));
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return base::fail(std::string("invalid object: ") + e.what());
    }
  }
}

template <typename T>
Json toJson(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsVector<U>::value) {
    if (v.empty()) return nullptr;
  }
  return Json(std::forward<T>(v));
}

// Calls fn with the converted arguments and turns its answer into JSON.
template <typename R, typename... Args, typename Fn, size_t... I>
base::Result<Json> invoke(const std::string& name, Fn&& fn, const Json& args, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(Args);
  if (!args.is_array()) return base::fail(name + ": arguments must be an array, got " + jsonKind(args));
  if (args.size() != n)
    return base::fail(base::strf("%s: expected %d argument%s, got %d", name.c_str(), static_cast<int>(n),
                                 n == 1 ? "" : "s", static_cast<int>(args.size())));
  std::tuple<base::Result<std::remove_cvref_t<Args>>...> conv{fromJson<std::remove_cvref_t<Args>>(args[I])...};
  std::optional<base::Error> bad;
  (
      [&] {
        if (!bad && !std::get<I>(conv))
          bad = base::Error(base::strf("%s: argument %d: %s", name.c_str(), static_cast<int>(I + 1),
                                       std::get<I>(conv).error().text().c_str()));
      }(),
      ...);
  if (bad) return base::fail(*bad);
  if constexpr (std::is_void_v<R>) {
    fn(std::move(*std::get<I>(conv))...);
    return Json(nullptr);
  } else {
    R r = fn(std::move(*std::get<I>(conv))...);
    if constexpr (IsExpected<R>::value) {
      if (!r) return base::fail(r.error());
      if constexpr (std::is_void_v<typename R::value_type>) {
        return Json(nullptr);
      } else {
        return toJson(std::move(*r));
      }
    } else {
      return toJson(std::move(r));
    }
  }
}

template <typename S, typename R, typename... Args, typename Fn>
Handler makeHandler(std::string name, Fn fn) {
  return [name = std::move(name), fn = std::move(fn)](const Json& args) -> base::Result<Json> {
    return invoke<R, Args...>(name, fn, args, std::index_sequence_for<Args...>{});
  };
}

}  // namespace detail

class Bridge {
 public:
  // Adds a service's methods; see bind().
  template <typename S>
  class Binder {
   public:
    template <typename R, typename... Args>
    Binder& method(const std::string& name, R (S::*fn)(Args...)) {
      S* self = self_;
      add(name, detail::makeHandler<S, R, Args...>(qualified(name), [self, fn](auto&&... a) -> decltype(auto) {
            return (self->*fn)(std::forward<decltype(a)>(a)...);
          }));
      return *this;
    }
    template <typename R, typename... Args>
    Binder& method(const std::string& name, R (S::*fn)(Args...) const) {
      S* self = self_;
      add(name, detail::makeHandler<S, R, Args...>(qualified(name), [self, fn](auto&&... a) -> decltype(auto) {
            return (self->*fn)(std::forward<decltype(a)>(a)...);
          }));
      return *this;
    }
    // A handler that converts its own arguments.
    Binder& raw(const std::string& name, Handler h) {
      add(name, std::move(h));
      return *this;
    }

   private:
    friend class Bridge;
    Binder(Bridge& bridge, std::string service, S* self) : bridge_(bridge), service_(std::move(service)), self_(self) {}
    std::string qualified(const std::string& name) const { return service_ + "." + name; }
    void add(const std::string& name, Handler h) { bridge_.addMethod(service_, name, std::move(h)); }

    Bridge& bridge_;
    std::string service_;
    S* self_;
  };

  // Starts binding the methods of `service` under `name`. The service must outlive the bridge.
  template <typename S>
  Binder<S> bind(const std::string& name, S* service) {
    addService(name);
    return Binder<S>(*this, name, service);
  }

  // Runs one call. Unknown names, a wrong argument count or type answer an error text without
  // reaching the method; an exception escaping a method becomes an error too.
  base::Result<Json> call(std::string_view service, std::string_view method, const Json& args) const;

  // Service names in bind order, and one service's methods in bind order.
  std::vector<std::string> services() const;
  std::vector<std::string> methods(std::string_view service) const;

 private:
  struct Service {
    std::string name;
    std::vector<std::pair<std::string, Handler>> methods;
  };
  void addService(const std::string& name);
  void addMethod(const std::string& service, const std::string& name, Handler h);
  const Service* find(std::string_view name) const;

  std::vector<Service> services_;  // written only while binding, before any call
};

}  // namespace kelvaro::shell
