// The account endpoints and the decoding of the service's records.
#include <cmath>
#include <limits>

#include "backend/api/client.h"
#include "backend/base/json.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"

namespace kelvaro::api {
namespace {

using nlohmann::json;

// A member that is missing or null leaves the field as it is.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  // The pointer leads into obj, so it is valid only while obj lives unchanged.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// A text of a record: at most max bytes of UTF-8 without control characters (C0, DEL, C1;
// the page shows these texts and the log may quote them).
Status checkText(std::string_view v, const char* key, size_t max) {
  if (v.size() > max) return base::fail(base::strf("\"%s\" is longer than %zu bytes", key, max));
  for (size_t i = 0; i < v.size();) {
    const size_t start = i;
    const char32_t cp = base::decodeUtf8(v, i);
    // A broken byte decodes to U+FFFD with one byte consumed. A real U+FFFD in the text takes
    // three bytes and passes.
    if (cp == 0xFFFD && i - start == 1) return base::fail(base::strf("\"%s\" is not valid UTF-8", key));
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return base::fail(base::strf("\"%s\" holds a control character", key));
  }
  return {};
}

// A missing member is a success that leaves out alone. The text is checked before it is copied, so
// a failed read leaves out alone too.
Status readText(const json& obj, const char* key, std::string& out, size_t max = kMaxTextBytes) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string())
    return base::fail(base::strf("cannot read %s as text into \"%s\"", base::jsonKind(*v).c_str(), key));
  const std::string& s = v->get_ref<const std::string&>();
  if (auto st = checkText(s, key, max); !st) return st;
  out = s;
  return {};
}

// A token member: empty, or what validToken accepts.
Status readToken(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string())
    return base::fail(base::strf("cannot read %s as text into \"%s\"", base::jsonKind(*v).c_str(), key));
  const std::string& s = v->get_ref<const std::string&>();
  // An empty string passes and is stored, although validToken refuses it: a record may say that
  // there is no token.
  if (!s.empty() && !validToken(s))
    return base::fail(base::strf("\"%s\" is not 1 to %zu bytes of visible ASCII", key, kMaxTokenBytes));
  out = s;
  return {};
}

Status readInt(const json& obj, const char* key, int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  // The parser keeps non-negative integers as unsigned, and get<int64_t> would wrap without
  // complaint: 9223372036854775808 would become the lowest negative number. This has to be tested
  // before the conversion below.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return base::fail(base::strf("number overflows \"%s\"", key));
  // True for signed and unsigned integers alike; a number written as 1.0 is a float and is
  // refused.
  if (!v->is_number_integer())
    return base::fail(base::strf("cannot read %s as an integer into \"%s\"", base::jsonKind(*v).c_str(), key));
  out = v->get<int64_t>();
  return {};
}

// The JSON number grammar, matched by hand: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    // Consumes a run of digits and tells whether there was at least one, so "1." and "1e" fail.
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading 0 ends the whole part. For "007" i stops at 1, no fraction or exponent follows, and
  // the last check fails because text is left over.
  if (i < s.size() && s[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The grammar has to cover the whole text. "-1.5e+3" passes sign, 1, .5 and e+3 and ends at 7,
  // its length; "12x" stops at 2 of 3.
  return i == s.size();
}

// A number kept as its text: a JSON number, or a string that holds a valid one; at most
// kMaxIdBytes either way.
Status readNumberText(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  std::string text;
  if (v->is_number_integer()) {
    // The type decides how the number is read: 18446744073709551615 taken as signed would print as
    // -1.
    text = v->is_number_unsigned() ? std::to_string(v->get<uint64_t>()) : std::to_string(v->get<int64_t>());
  } else if (v->is_number_float()) {
    // Digits past a double's range arrive as infinity, which has no text.
    if (!std::isfinite(v->get<double>())) return base::fail(base::strf("number out of range for \"%s\"", key));
    // The text is the library's form of the double, not the digits that were sent: 1e2 becomes
    // "100.0".
    text = v->dump();
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // Tested before the grammar, so an overlong string is neither scanned nor copied.
    if (s.size() > kMaxIdBytes) return base::fail(base::strf("\"%s\" is longer than %zu bytes", key, kMaxIdBytes));
    if (!isNumberText(s)) return base::fail(base::strf("\"%s\" does not hold a number", key));
    text = s;
  } else {
    return base::fail(base::strf("cannot read %s as a number into \"%s\"", base::jsonKind(*v).c_str(), key));
  }
  if (text.size() > kMaxIdBytes) return base::fail(base::strf("\"%s\" is longer than %zu bytes", key, kMaxIdBytes));
  out = std::move(text);
  return {};
}

Status expectObject(const json& j, const char* what) {
  // Null counts as success here. Both decode functions then return at once and leave the record at
  // its defaults.
  if (j.is_object() || j.is_null()) return {};
  return base::fail(base::strf("cannot read %s into %s", base::jsonKind(j).c_str(), what));
}

// The totals and the two dates of the record are not carried over, and the token fields stay
// empty; authFrom fills those in for login and refresh.
AuthResponse fromUser(const apiUser& u) {
  AuthResponse a;
  a.UserID = u.ID;
  a.Username = u.Username;
  a.Email = u.Email;
  a.Phone = u.Phone;
  a.AvatarURL = u.Avatar;
  return a;
}

}  // namespace

Status decode(const json& j, apiUser& out) {
  if (auto st = expectObject(j, "the account record"); !st || j.is_null()) return st;
  // The braces run all the reads, from left to right, before the loop looks at the first result.
  // The error returned is therefore the first in this order, and members after a failed one may
  // already be stored. A caller must not use out after a failure.
  for (auto st : {readNumberText(j, "id", out.ID), readText(j, "username", out.Username),
                  readText(j, "email", out.Email), readText(j, "phone", out.Phone), readText(j, "avatar", out.Avatar),
                  readInt(j, "totalCleanups", out.TotalCleanups), readInt(j, "totalSpaceFreed", out.TotalSpaceFreed),
                  readText(j, "registeredAt", out.RegisteredAt), readText(j, "lastLoginAt", out.LastLoginAt)})
    if (!st) return st;
  return {};
}

Status decode(const json& j, loginResponse& out) {
  if (auto st = expectObject(j, "the login answer"); !st || j.is_null()) return st;
  // Without a "user" member the account part keeps its defaults and the tokens are still read. The
  // inner record is decoded first, so its error wins over one in a token.
  if (const json* u = member(j, "user"))
    if (auto st = decode(*u, out.User); !st) return st;
  for (auto st : {readToken(j, "accessToken", out.AccessToken), readToken(j, "refreshToken", out.RefreshToken),
                  readInt(j, "expiresAt", out.ExpiresAt)})
    if (!st) return st;
  return {};
}

// The shared end of Login and RefreshToken. The access token is stored in the client, so later
// requests carry it; the refresh token is not kept here and goes back to the caller alone.
Result<AuthResponse> Client::authFrom(const loginResponse& answer) {
  SetToken(answer.AccessToken);
  AuthResponse a = fromUser(answer.User);
  a.AccessToken = answer.AccessToken;
  a.RefreshToken = answer.RefreshToken;
  a.ExpiresAt = answer.ExpiresAt;
  return a;
}

Result<AuthResponse> Client::Login(const std::string& username, const std::string& password,
                                   const std::string& deviceId) {
  loginResponse answer;
  // A list made up of pairs that start with a string becomes a JSON object, not an array.
  json body = {{"username", username}, {"password", password}, {"deviceId", deviceId}};
  // A failure returns before authFrom, so the token held until now stays in place.
  if (auto st = request("POST", "/api/v1/auth/login", body, &answer); !st) return std::unexpected(st.error());
  return authFrom(answer);
}

Result<AuthResponse> Client::Register(const std::string& username, const std::string& email,
                                      const std::string& password, const std::string& phone,
                                      const std::string& deviceId, const std::string& avatar) {
  // The service answers with the bare account record here, not with one wrapped in a login answer,
  // so there are no tokens to read.
  apiUser answer;
  json body = {{"username", username}, {"email", email},       {"password", password},
               {"phone", phone},       {"deviceId", deviceId}, {"avatar", avatar}};
  if (auto st = request("POST", "/api/v1/auth/register", body, &answer); !st) return std::unexpected(st.error());
  return fromUser(answer);
}

Result<AuthResponse> Client::RefreshToken(const std::string& refreshToken, Fault* fault) {
  loginResponse answer;
  // fault is written on failure alone. A caller that reads it after a success sees the value it
  // put there.
  if (auto st = request("POST", "/api/v1/auth/refresh", json{{"refreshToken", refreshToken}}, &answer, fault); !st)
    return std::unexpected(st.error());
  return authFrom(answer);
}

Result<AuthResponse> Client::GetProfile() {
  apiUser answer;
  // nullopt sends no body at all; a JSON null would be sent as the text "null".
  if (auto st = request("GET", "/api/v1/user/profile", std::nullopt, &answer); !st) return std::unexpected(st.error());
  return fromUser(answer);
}

Result<AuthResponse> Client::UpdateProfile(const ProfileFields& fields) {
  apiUser answer;
  // Starts as an object, because a default json is null and an empty set of fields would then be
  // sent as "null" instead of "{}".
  json body = json::object();
  for (const auto& [k, v] : fields) body[k] = v;
  if (auto st = request("PUT", "/api/v1/user/profile", body, &answer); !st) return std::unexpected(st.error());
  return fromUser(answer);
}

// No answer target is given, so success means a status below 400 with a JSON content type; the
// body is not parsed. The stored token is not changed.
Status Client::ChangePassword(const std::string& currentPassword, const std::string& newPassword) {
  return request("POST", "/api/v1/user/password",
                 json{{"currentPassword", currentPassword}, {"newPassword", newPassword}});
}

// Both numbers are sent as they are given, without a range check. As above, the answer's body is
// not looked at.
Status Client::UpdateStats(int64_t count, int64_t bytes) {
  return request("POST", "/api/v1/user/stats", json{{"count", count}, {"bytes", bytes}});
}

}  // namespace kelvaro::api
