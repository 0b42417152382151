// Test fixtures shared by every suite: a private scratch folder removed afterwards, and small
// file helpers that fail the test on error.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::testutil {

class TempDir {
 public:
  TempDir();  // a fresh folder under the platform's temp folder
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative path written with "/" (converted to the native separator).
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes a file, creating its folders.
void writeFile(const std::string& path, std::string_view data);
void makeDirs(const std::string& path);
// Folder holding the running test program (helper programs are built beside it).
std::string programDir();

}  // namespace kelvaro::testutil
