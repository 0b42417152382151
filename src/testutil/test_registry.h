// Registry fixtures for the Windows suites (run under Wine in the build tree's own prefix, but
// written so that on a real machine they touch nothing they did not create): a private key
// below HKCU\Software that is removed whole afterwards, planting through reg.exe, and raw reads
// of a value's type and bytes to compare against. Header-only; Windows only.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/utf.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

namespace kelvaro::testutil::reg {

inline std::wstring wide(std::string_view s) {
  std::u16string u = base::utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// reg.exe from the system folder with the arguments; answers its exit status.
inline int regTool(const std::vector<std::string>& args) {
  auto exe = platform::system::programPath("reg.exe");
  if (!exe) {
    ADD_FAILURE() << exe.error().text();
    return -1;
  }
  auto r = platform::process::run(*exe, args);
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return -1;
  }
  return r->exitCode;
}

// A value name or string data in .reg syntax: quoted, with \ and " escaped.
inline std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Imports .reg lines ("[KEY]" and "name"=data lines) with one reg process: planting many values
// one reg add at a time takes seconds each under Wine.
inline void regImport(const std::string& lines) {
  TempDir dir;
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n" + lines + "\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t u : base::utf8ToUtf16(text)) {
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  const std::string file = dir / "plant.reg";
  writeFile(file, bytes);
  ASSERT_EQ(regTool({"import", file}), 0) << lines;
}

inline bool keyExists(HKEY root, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, wide(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

struct RawValue {
  DWORD type = 0;
  std::string data;
  bool operator==(const RawValue&) const = default;
};

inline std::optional<RawValue> rawValue(HKEY root, const std::string& path, const std::string& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, wide(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  RawValue v;
  DWORD size = 0;
  std::optional<RawValue> out;
  if (RegQueryValueExW(k, wide(name).c_str(), nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
    v.data.resize(size);
    if (RegQueryValueExW(k, wide(name).c_str(), nullptr, &v.type, reinterpret_cast<BYTE*>(v.data.data()), &size) ==
        ERROR_SUCCESS) {
      v.data.resize(size);
      out = v;
    }
  }
  RegCloseKey(k);
  return out;
}

// A fresh key HKCU\Software\KelvaroTest-<random>, removed with everything below it at the end.
class TestKey {
 public:
  TestKey() {
    auto rnd = platform::crypto::randomBytes(6);
    path_ = "Software\\KelvaroTest-" + platform::crypto::hexEncode(rnd->data(), rnd->size());
    if (keyExists(HKEY_CURRENT_USER, path_)) ADD_FAILURE() << path_ << " exists already";
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(path_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
        ERROR_SUCCESS)
      RegCloseKey(k);
  }
  ~TestKey() {
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(path_).c_str());
    if (keyExists(HKEY_CURRENT_USER, path_)) RegDeleteKeyW(HKEY_CURRENT_USER, wide(path_).c_str());
  }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The key's path below HKCU, optionally a sub-key of it.
  std::string path(std::string_view sub = {}) const { return sub.empty() ? path_ : path_ + "\\" + std::string(sub); }
  std::string longPath(std::string_view sub = {}) const { return "HKEY_CURRENT_USER\\" + path(sub); }
  std::string shortPath(std::string_view sub = {}) const { return "HKCU\\" + path(sub); }

 private:
  std::string path_;
};

}  // namespace kelvaro::testutil::reg

#endif  // _WIN32
