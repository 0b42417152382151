// The page's files as the shell serves them: a read-only tree addressed by relative paths with
// forward slashes ("index.html", "img/logo.png"). The deciphering file system implements it in
// the program; tests use MemoryFileSource.
// Threads: read() may run on several server threads at once; implementations are read-only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/error.h"

namespace kelvaro::shell {

class FileSource {
 public:
  virtual ~FileSource() = default;
  // The whole content of one file. nullopt when there is no such file (a folder counts as
  // none); an error when the file exists but cannot be read.
  virtual base::Result<std::optional<std::string>> read(const std::string& name) const = 0;
};

class MemoryFileSource final : public FileSource {
 public:
  MemoryFileSource() = default;
  explicit MemoryFileSource(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  base::Result<std::optional<std::string>> read(const std::string& name) const override {
    auto it = files_.find(name);
    if (it == files_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

 private:
  std::map<std::string, std::string> files_;  // immutable after construction
};

// The Content-Type for a file name, by its extension (case-insensitive); unknown extensions are
// application/octet-stream, which the nosniff header keeps the browser from guessing at.
std::string contentTypeFor(std::string_view name);

}  // namespace kelvaro::shell
