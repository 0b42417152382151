/*
 * Carries out the registry calls on Windows, converting names to UTF-16 on the way in and data to
 * UTF-8 on the way out. A Key owns one HKEY from open until it is destroyed or assigned over, and
 * its methods borrow that handle. Names pass through wideName first, so one with a NUL inside
 * fails before the registry is touched. The detail functions serve the export: they build a folder
 * whose access list is set at creation from the process user's SID.
 */
#include "backend/platform/win_util.h"  // <windows.h> before <sddl.h>

#include <sddl.h>

#include <algorithm>

#include "backend/base/strings.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/registry.h"

namespace kelvaro::platform::registry {
namespace {

// The longest value name the registry allows, in UTF-16 units, and its terminating NUL.
constexpr DWORD kMaxValueName = 16383 + 1;

HKEY rootKey(Root r) {
  switch (r) {
    case Root::ClassesRoot: return HKEY_CLASSES_ROOT;
    case Root::CurrentUser: return HKEY_CURRENT_USER;
    case Root::LocalMachine: return HKEY_LOCAL_MACHINE;
    case Root::Users: return HKEY_USERS;
  }
  return nullptr;
}

// Registry functions return their error code directly and do not report it through GetLastError,
// so rc must be passed along.
base::Error regError(LONG rc) { return base::Error(win::errorText(static_cast<DWORD>(rc))); }

// A name for the wide calls. Registry names may hold NUL characters, but the calls take
// NUL-ended names: such a name would reach a different value, so it is refused.
base::Result<std::wstring> wideName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return base::fail("value name holds a NUL character");
  return win::wide(name);
}

}  // namespace

// A default-made or moved-from Key holds null and closes nothing.
Key::~Key() {
  if (h_) RegCloseKey(static_cast<HKEY>(h_));
}

Key& Key::operator=(Key&& o) noexcept {
  // Without this test, moving a Key onto itself would close its handle and then set it to null.
  if (this != &o) {
    if (h_) RegCloseKey(static_cast<HKEY>(h_));
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

base::Result<Key> open(Root root, const std::string& path, uint32_t access) {
  auto name = wideName(path);
  if (!name) return std::unexpected(name.error());
  HKEY h = nullptr;
  const LONG rc = RegOpenKeyExW(rootKey(root), name->c_str(), 0, access, &h);
  if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
  return Key(h);
}

base::Result<std::vector<std::string>> Key::valueNames(size_t limit) const {
  const auto h = static_cast<HKEY>(h_);
  DWORD count = 0, longest = 0;
  LONG rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest, nullptr,
                             nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
  // The reported longest name leaves out the terminating NUL, hence the 1: a longest name of 5
  // units needs a buffer of 6.
  std::vector<wchar_t> buf(std::min(longest + 1, kMaxValueName));
  std::vector<std::string> names;
  // The default limit is the largest size_t, so the reservation must be bounded by the count.
  names.reserve(std::min<size_t>(count, limit));
  DWORD index = 0;
  while (names.size() < limit) {
    // In and out: the call takes the buffer's size with room for the NUL and returns the name's
    // length without it. It has to be set anew for every call.
    DWORD len = static_cast<DWORD>(buf.size());
    rc = RegEnumValueW(h, index, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // The size test allows one enlargement only. ERROR_MORE_DATA with the largest buffer falls
    // through and fails the listing instead of looping.
    if (rc == ERROR_MORE_DATA && buf.size() < kMaxValueName) {
      buf.resize(kMaxValueName);  // a longer name arrived since the count: the same index again
      continue;
    }
    if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
    names.push_back(win::narrow(std::wstring_view(buf.data(), len)));
    ++index;
  }
  return names;
}

base::Result<std::string> Key::readString(const std::string& name) const {
  auto wname = wideName(name);
  if (!wname) return std::unexpected(wname.error());
  const auto h = static_cast<HKEY>(h_);
  // The value may grow between the size query and the read; a few rounds settle it.
  for (int round = 0; round < 4; ++round) {
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(h, wname->c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return base::fail("value is not string data");
    if (size > kMaxStringBytes) return base::fail("string data is longer than it may be");
    // One zeroed unit more than the data needs. For "cmd\1" stored with its NUL, size is 12 bytes,
    // so buf has 7 units and the read may fill 14 bytes.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(h, wname->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
    // Checked again, because the value may have been replaced by one of another type since the
    // size query.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return base::fail("value is not string data");
    std::wstring_view text(buf.data(), got / sizeof(wchar_t));
    // Stored strings need not end in a NUL. If there is none, find gives npos and substr keeps the
    // whole text.
    text = text.substr(0, text.find(L'\0'));
    return win::narrow(text);
  }
  return base::fail("value keeps changing while it is read");
}

base::Result<uint64_t> Key::readInteger(const std::string& name) const {
  auto wname = wideName(name);
  if (!wname) return std::unexpected(wname.error());
  uint8_t data[8] = {};
  DWORD type = 0, size = sizeof data;
  const LONG rc = RegQueryValueExW(static_cast<HKEY>(h_), wname->c_str(), nullptr, &type, data, &size);
  // ERROR_MORE_DATA means the value is larger than 8 bytes, so it is no integer; it goes on to the
  // message at the end and not to a system error.
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return std::unexpected(regError(rc));
  uint64_t v = 0;
  // The registry does not make a value's size match its type, so both are tested.
  if (rc == ERROR_SUCCESS && type == REG_DWORD && size == 4) {
    // Builds the number from the highest byte down: for 2a 00 00 00 v stays 0 until i is 0, then
    // becomes 0x2a, 42.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data[i];
    return v;
  }
  if (rc == ERROR_SUCCESS && type == REG_QWORD && size == 8) {
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
    return v;
  }
  return base::fail("value is not integer data");
}

base::Status Key::deleteValue(const std::string& name) const {
  auto wname = wideName(name);
  if (!wname) return std::unexpected(wname.error());
  const LONG rc = RegDeleteValueW(static_cast<HKEY>(h_), wname->c_str());
  if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
  return {};
}

// Any failure gives false, not just a missing value: a name with a NUL or a key opened without the
// right to query does so too.
bool Key::hasValue(const std::string& name) const {
  auto wname = wideName(name);
  return wname &&
         RegQueryValueExW(static_cast<HKEY>(h_), wname->c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

base::Status deleteKeyTree(Root root, const std::string& path) {
  auto wpath = wideName(path);
  if (!wpath) return std::unexpected(wpath.error());
  // "Software\A\B" splits into the parent "Software\A" and the name "B". With no backslash the
  // parent is empty, which opens the root itself.
  const size_t cut = wpath->rfind(L'\\');
  const std::wstring parent = cut == std::wstring::npos ? std::wstring() : wpath->substr(0, cut);
  const std::wstring name = cut == std::wstring::npos ? *wpath : wpath->substr(cut + 1);
  // An empty path or one ending in a backslash leaves no name. It is refused before anything is
  // opened, so the deletion cannot fall on the parent.
  if (name.empty()) return base::fail("no key named below the root: " + path);
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExW(rootKey(root), parent.c_str(), 0, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &h);
  if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
  rc = RegDeleteTreeW(h, name.c_str());
  // Closed before rc is looked at, so the handle is released whether or not the deletion worked.
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
  return {};
}

bool pathNotFound(const std::string& path) {
  if (GetFileAttributesW(win::longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = GetLastError();
  // Other errors, such as access denied, give false, so an entry is not taken for stale when its
  // file merely cannot be examined.
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_BAD_NETPATH;
}

namespace detail {

// The string form of the process user's SID.
base::Result<std::wstring> userSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(win::apiError("OpenProcessToken", "", GetLastError()));
  win::Handle token(raw);
  DWORD size = 0;
  // This call is expected to fail: it has no buffer and serves only to learn the size.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return std::unexpected(win::apiError("GetTokenInformation", "", GetLastError()));
  wchar_t* text = nullptr;
  // User.Sid points into buf, which must therefore stay alive and unchanged until the conversion
  // is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return std::unexpected(win::apiError("ConvertSidToStringSid", "", GetLastError()));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

base::Result<std::string> makePrivateDir() {
  auto tmp = fs::tempDir();
  if (!tmp) return std::unexpected(tmp.error());
  auto sid = userSid();
  if (!sid) return std::unexpected(sid.error());
  // Full control for this user and the system, nothing inherited from the temporary folder.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")(A;OICI;FA;;;SY)";
  // OICI in the list above passes both grants on to files and folders made inside, so export.reg
  // gets them as well.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(win::apiError("ConvertStringSecurityDescriptorToSecurityDescriptor", "", GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // This error stands if all eight names are taken. From here on the loop leaves by break, not
  // return, so that sd is freed at the end.
  base::Result<std::string> out = base::fail("no free folder name");
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto rnd = crypto::randomBytes(16);
    if (!rnd) {
      out = std::unexpected(rnd.error());
      break;
    }
    // 16 random bytes become 32 hex digits.
    std::string dir = *tmp + "\\kelvaro-reg-" + crypto::hexEncode(rnd->data(), rnd->size());
    if (CreateDirectoryW(win::longPath(dir).c_str(), &sa)) {
      out = std::move(dir);
      break;
    }
    const DWORD err = GetLastError();
    // Only a taken name is tried again, with a new one. An existing folder is never adopted,
    // because the access list in sa applies only to a folder this call creates.
    if (err != ERROR_ALREADY_EXISTS) {
      out = std::unexpected(win::apiError("mkdir", dir, err));
      break;
    }
  }
  LocalFree(sd);
  return out;
}

}  // namespace detail
}  // namespace kelvaro::platform::registry
