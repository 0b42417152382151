// The JSON conventions that every record follows, in one place. Each record keeps its own
// to_json/from_json with its keys; what they share is here:
// - reading tolerates a key that is missing or null: the field keeps the value it has (its
//   default, since from_json starts from a default record);
// - writing sends an empty list as null (listOrNull), or leaves the key out where the record
//   says so (putUnlessEmpty).
// - text from outside (a peer, a file others can write) is parsed with parseBounded, which
//   refuses what is too large or too deep before any value is built.
// Pure functions over nlohmann::json; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"

namespace kelvaro::base {

// Bounds on a JSON text from outside.
struct JsonLimits {
  size_t maxBytes = size_t{1} << 20;
  int maxDepth = 64;  // arrays and objects inside each other
};

// Parses a JSON text from outside. The size and the nesting are checked on the raw bytes first,
// so a hostile text costs one pass and no memory; then the text is parsed without exceptions.
// Never throws. Errors: "JSON too large (N bytes, at most M)", "JSON nested deeper than D
// levels", "invalid JSON" (the text itself is never quoted: it may be huge or secret).
Result<nlohmann::json> parseBounded(std::string_view text, JsonLimits limits = {});

// The JSON type's name as a user reads it: "null", "boolean", "number", "string", "array",
// "object" ("unsupported value" for the library's binary and discarded values).
std::string jsonKind(const nlohmann::json& j);

// What readKey makes of a present value of another type.
enum class Mismatch {
  kThrow,  // nlohmann::json::type_error; the bridge answers the call with its text
  kSkip,   // as if absent; in a list, only the elements of another type are left out
};

namespace detail {
template <typename T>
struct IsList : std::false_type {};
template <typename T, typename A>
struct IsList<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Reads j[key] into out. A missing key, a null value, or j not being an object leaves out as
// it is.
template <typename T>
void readKey(const nlohmann::json& j, const char* key, T& out, Mismatch mismatch = Mismatch::kThrow) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (mismatch == Mismatch::kThrow) {
    it->get_to(out);
    return;
  }
  if constexpr (detail::IsList<T>::value) {
    if (!it->is_array()) return;
    T list;
    for (const auto& v : *it) {
      try {
        list.push_back(v.template get<typename T::value_type>());
      } catch (const nlohmann::json::exception&) {
      }
    }
    out = std::move(list);
  } else {
    try {
      out = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
    }
  }
}

// The same for a field that may be absent: a value present and not null is read into it.
template <typename T>
void readKey(const nlohmann::json& j, const char* key, std::optional<T>& out, Mismatch mismatch = Mismatch::kThrow) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (mismatch == Mismatch::kThrow) {
    out = it->template get<T>();
    return;
  }
  try {
    out = it->template get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

// A list as JSON: null when empty.
template <typename T>
nlohmann::json listOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return nlohmann::json(v);
}

// Sets j[key] to v unless v (a text or a list) is empty: then the key is left out.
template <typename T>
void putUnlessEmpty(nlohmann::json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace kelvaro::base
