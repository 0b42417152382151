/*
 * Changes state outside the object, such as a folder, an environment variable or the log sink, and
 * undoes it in the destructor. Failures are recorded through gtest instead of thrown; a failed
 * ASSERT ends just the helper it stands in, and its caller runs on. Captured lines are shared
 * between threads, so searches work on a copy taken under the lock.
 */
#include "testutil/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#endif

#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/base/utf.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"

namespace kelvaro::testutil {

namespace fs = platform::fs;

#ifndef _WIN32
// The header writes these codes as plain numbers; a system whose errno values differ fails to
// build here.
static_assert(kNotFoundCode == ENOENT && kNotEmptyCode == ENOTEMPTY);
#endif

TempDir::TempDir() {
  auto t = fs::tempDir();
  if (!t) ADD_FAILURE() << "tempDir: " << t.error().text();
  // The unique last part matters: the destructor removes everything below path_, so it must never
  // be a folder shared with others.
  path_ = base::path::join(t.value_or("."), uniqueName("kt-"));
  if (auto s = fs::createDirs(path_); !s) ADD_FAILURE() << s.error().text();
}

TempDir::~TempDir() {
  if (auto s = fs::removeTree(path_); !s) ADD_FAILURE() << "cleanup: " << s.error().text();
}

std::string TempDir::operator/(std::string_view rel) const {
  std::string r(rel);
  for (char& c : r)
    if (c == '/') c = base::path::kSeparator;
  return base::path::join(path_, r);
}

void makeDirs(const std::string& path) {
  auto s = fs::createDirs(path);
  ASSERT_TRUE(s) << s.error().text();
}

// Fixtures are written in place: they need neither the atomic replace of fs::writeFile nor
// its flush to the device, which would slow suites that make thousands of files.
void writeFile(const std::string& path, std::string_view data) {
  makeDirs(base::path::dirName(path));
  // path holds UTF-8, which a plain char string would not convey on Windows; there
  // std::filesystem::path would decode it with the active code page.
  const std::u8string u8(path.begin(), path.end());
  std::ofstream out(std::filesystem::path(u8), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing writes out the buffer, so a late write error shows in the stream state only after it.
  out.close();
  ASSERT_TRUE(out) << "write " << path;
}

void makeReadOnly(const std::string& path, bool hidden) {
#ifdef _WIN32
  const DWORD a = FILE_ATTRIBUTE_READONLY | (hidden ? FILE_ATTRIBUTE_HIDDEN : 0);
  const std::u16string w = base::utf8ToUtf16(path);
  ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<const wchar_t*>(w.c_str()), a)) << path;
#else
  (void)hidden;
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0) << path;
#endif
  auto info = fs::lstat(path);
  ASSERT_TRUE(info && (info->attributes & fs::kAttrReadOnly)) << path;
}

std::string programDir() {
  auto p = platform::system::executablePath();
  EXPECT_TRUE(p) << p.error().text();
  return base::path::dirName(p.value_or(""));
}

bool underWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string uniqueName(std::string_view prefix, std::string_view suffix) {
  uint8_t r[6];
  EXPECT_TRUE(platform::crypto::randomBytes(r, sizeof r));
  std::string name(prefix);
  name += platform::crypto::hexEncode(r, sizeof r);
  name += suffix;
  return name;
}

void EnvScope::set(const std::string& name, const std::string& value) {
  saved_.emplace_back(name, fs::getEnv(name));
  ASSERT_TRUE(fs::setEnv(name, value)) << name;
}

EnvScope::~EnvScope() {
  // Newest first, as one variable may be set twice: if A was unset and then set to 1 and 2,
  // undoing restores 1, then removes A. The other order would leave A at 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      (void)fs::setEnv(it->first, *it->second);
      continue;
    }
#ifdef _WIN32
    const std::u16string w = base::utf8ToUtf16(it->first);
    SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(w.c_str()), nullptr);
#else
    ::unsetenv(it->first.c_str());
#endif
  }
}

void LineCapture::add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LineCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LineCapture::has(std::string_view fragment) const {
  // lines() takes the lock itself; holding mu_ here too would lock a non-recursive mutex twice.
  const auto l = lines();
  return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.find(fragment) != std::string::npos; });
}

bool LineCapture::hasLine(std::string_view line) const {
  const auto l = lines();
  return std::find(l.begin(), l.end(), line) != l.end();
}

bool LineCapture::hasPrefix(std::string_view prefix) const {
  const auto l = lines();
  return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

LogCapture::LogCapture() {
  base::setLogSink([this](std::string_view l) { add(l); });
}

// The sink captures this, so it is removed before the base class's lines_ and mu_ are destroyed.
LogCapture::~LogCapture() { base::setLogSink({}); }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline: it catches a condition met during the final sleep, and means
  // pred runs at least once even with a limit of 0.
  return pred();
}

}  // namespace kelvaro::testutil
