// Test fixture: where files sent to the recycle bin end up, so a test can look at them and
// leave nothing behind. Natively a private trash (XDG_DATA_HOME points into a scratch folder for
// the fixture's life); under Wine the shell fills the Linux user's trash, seen through drive Z:.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/shell.h"
#include "testutil/testutil.h"

namespace kelvaro::cleaner::testing {

class Trash {
 public:
  Trash() {
#ifdef _WIN32
    // Wine hands the Linux home folder over as WINEHOMEDIR ("\\??\\Z:\\root").
    if (auto home = platform::fs::getEnv("WINEHOMEDIR"); home && !home->empty()) {
      std::string h = *home;
      if (h.rfind("\\??\\", 0) == 0) h = h.substr(4);
      dir_ = h + "\\.local\\share\\Trash";
    }
#else
    old_ = platform::fs::getEnv("XDG_DATA_HOME");
    EXPECT_TRUE(platform::fs::setEnv("XDG_DATA_HOME", scratch_ / "data"));
    dir_ = platform::shell::trashDir();
#endif
  }
  ~Trash() {
#ifdef _WIN32
    for (const auto& n : taken_) {
      (void)platform::fs::removeFile(file(n));
      (void)platform::fs::removeFile(base::path::join(base::path::join(dir_, "info"), n + ".trashinfo"));
    }
#else
    if (old_)
      (void)platform::fs::setEnv("XDG_DATA_HOME", *old_);
    else
      ::unsetenv("XDG_DATA_HOME");
#endif
  }
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // Where a recycled file of this name lies; the entry is removed when the fixture ends.
  std::string file(const std::string& name) {
    if (std::find(taken_.begin(), taken_.end(), name) == taken_.end()) taken_.push_back(name);
    return base::path::join(base::path::join(dir_, "files"), name);
  }
  bool known() const { return !dir_.empty(); }

 private:
#ifndef _WIN32
  testutil::TempDir scratch_;
  std::optional<std::string> old_;
#endif
  std::string dir_;
  std::vector<std::string> taken_;
};

}  // namespace kelvaro::cleaner::testing
