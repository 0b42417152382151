#include "testutil/testutil.h"

#include <gtest/gtest.h>

#include "backend/base/path.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"

namespace kelvaro::testutil {

namespace fs = platform::fs;

TempDir::TempDir() {
  auto t = fs::tempDir();
  if (!t) ADD_FAILURE() << "tempDir: " << t.error().text();
  uint8_t r[8];
  (void)platform::crypto::randomBytes(r, sizeof r);
  path_ = base::path::join(t.value_or("."), "kt-" + platform::crypto::hexEncode(r, sizeof r));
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

void writeFile(const std::string& path, std::string_view data) {
  makeDirs(base::path::dirName(path));
  auto s = fs::writeFile(path, data);
  ASSERT_TRUE(s) << s.error().text();
}

std::string programDir() {
  auto p = platform::system::executablePath();
  EXPECT_TRUE(p) << p.error().text();
  return base::path::dirName(p.value_or(""));
}

}  // namespace kelvaro::testutil
