/*
 * Parses JSON under limits and names the types of values. A scan over the raw bytes refuses excess
 * size or nesting first, and only a text that passes reaches the library parser.
 */
#include "backend/base/json.h"

#include "backend/base/strings.h"

namespace kelvaro::base {

Result<nlohmann::json> parseBounded(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.maxBytes)
    return fail(strf("JSON too large (%zu bytes, at most %zu)", text.size(), limits.maxBytes));
  // Brackets inside strings do not nest; an escaped quote does not end a string. Unbalanced or
  // otherwise broken texts are the parser's to refuse.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth is counted before the check, so with maxDepth 3 the text [[[]]] passes and a fourth
      // opening bracket fails.
      if (++depth > limits.maxDepth) return fail(strf("JSON nested deeper than %d levels", limits.maxDepth));
    } else if (c == ']' || c == '}') {
      // Bracket kinds are not compared: "[}" passes this scan and is refused by the parser.
      if (--depth < 0) return fail("invalid JSON");
    }
  }
  try {
    // With exceptions off, a syntax error comes back as a discarded value, hence the test that
    // follows.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return fail("invalid JSON");
    return j;
  } catch (const std::exception&) {  // allocation failure
    return fail("invalid JSON");
  }
}

std::string jsonKind(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null: return "null";
    case T::boolean: return "boolean";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return "number";
    case T::string: return "string";
    case T::array: return "array";
    case T::object: return "object";
    default: return "unsupported value";
  }
}

}  // namespace kelvaro::base
