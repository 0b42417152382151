/*
 * Decides whether this process goes on as the first instance or gives way to a running one.
 * EnsureSingleInstance asks the named mutex first and turns to the lock file only when the mutex
 * cannot be made. The winner records its process id in that file. A loser offers the hand-over,
 * then uses the recorded id to find the window to raise.
 */
#include "backend/single_instance.h"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "backend/platform/window.h"

namespace kelvaro {

namespace fs = platform::fs;
namespace window = platform::window;

namespace {

// A decimal integer with an optional sign, nothing else; nullopt when it does not fit.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The largest magnitude allowed: 2^63 for a negative number, one less for a positive one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 922337203685477580, a last digit 7 just
    // fits the positive limit, while 8 lowers the bound to 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negated while unsigned, since 2^63 has no positive int64_t form.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::string lockFilePath() {
  std::string base;
  if (auto v = fs::getEnv("LOCALAPPDATA"); v && !v->empty()) {
    base = *v;
  } else if (auto c = fs::userCacheDir(); c && !c->empty()) {
    base = *c;
  } else if (auto t = fs::tempDir(); t && !t->empty()) {
    base = *t;
  } else {
    return {};
  }
  return base::path::join(base::path::join(base, "Kelvaro"), ".instance.lock");
}

int64_t readLockPID() {
  const std::string path = lockFilePath();
  if (path.empty()) return 0;
  auto text = fs::readFile(path);
  if (!text) return 0;
  // Zero stands for "no id". A negative number passes through, so callers test for pid > 0.
  return parseInt(base::trim(*text)).value_or(0);
}

void writeLockPID() {
  const std::string path = lockFilePath();
  if (path.empty()) return;
  (void)fs::createDirs(base::path::dirName(path));
  (void)fs::writeFile(path, std::to_string(window::currentProcessId()));
}

bool sameProgramName(std::string_view a, std::string_view b) {
  return base::lowerUtf8(base::path::baseName(a)) == base::lowerUtf8(base::path::baseName(b));
}

bool isProcessRunning(int64_t pid) {
  auto image = window::processImagePath(pid);
  if (!image || image->empty()) return false;
  auto self = platform::system::executablePath();
  // Without its own path the process cannot recognise a copy, and the lock file then blocks
  // nobody.
  if (!self) return false;
  return sameProgramName(*image, *self);
}

void focusExistingInstance() {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(2);
  for (;;) {
    // A stale id may name a process that ended and whose id another program now has.
    if (const int64_t pid = readLockPID(); pid > 0 && isProcessRunning(pid)) {
      if (const window::WindowId w = window::findMainWindow(pid)) {
        window::activateWindow(w);
        return;
      }
    }
    // Checked after the lookup, so at least one attempt is made.
    if (clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

void yieldTo(const HandOver& handOver) {
  // An empty hook is tested first, because calling an empty std::function throws.
  if (!handOver || !handOver()) focusExistingInstance();
}

}  // namespace

bool legacyEnsureSingleInstance(const HandOver& handOver) {
  if (const int64_t pid = readLockPID(); pid > 0 && isProcessRunning(pid)) {
    yieldTo(handOver);
    return false;
  }
  writeLockPID();
  return true;
}

bool EnsureSingleInstance(const HandOver& handOver) {
  auto m = window::NamedMutex::create(kInstanceMutexName);
  switch (m.status()) {
    case window::MutexStatus::Created:
      // Held, never owned, until the process ends; the system then removes the mutex.
      static window::NamedMutex* held = nullptr;
      // Moved to the heap and not deleted, so the mutex outlives this call; the local m would end
      // with it.
      if (!held) held = new window::NamedMutex(std::move(m));
      writeLockPID();
      return true;
    case window::MutexStatus::AlreadyExists:
    // A mutex that exists but may not be opened also means that another instance runs.
    case window::MutexStatus::AccessDenied: yieldTo(handOver); return false;
    case window::MutexStatus::Failed: break;
  }
  return legacyEnsureSingleInstance(handOver);
}

}  // namespace kelvaro
