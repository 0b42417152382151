// Read-only file trees, the way the window shell serves the page: open a file by a relative path
// with forward slashes ("img/a.png", "." for the top), read it, move the read position, describe
// it, list a folder. MemoryTree is such a tree over bytes that outlive it: the files built into
// the program, or bytes a test supplies.
// A tree is immutable, so Open may run on many threads at once; each opened File belongs to the
// one caller that opened it. Nothing blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::crypto {

// Mode(): the low nine bits are permissions; this bit marks a folder.
inline constexpr uint32_t kModeDir = 0x80000000u;

// The end of a file or of a folder listing: an error with this text and code kEndOfFile.
inline constexpr std::string_view kEOF = "EOF";
base::Error eofError();
bool isEOF(const base::Error& e);

// January 1 of year 1, 00:00:00 UTC: the time of files that have none.
std::chrono::sys_seconds zeroTime();

class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual std::chrono::sys_seconds ModTime() const = 0;
  virtual bool IsDir() const = 0;
  virtual const void* Sys() const = 0;  // nothing beyond the above here: always null
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

class File {
 public:
  virtual ~File() = default;
  // Copies up to n bytes into buf and answers how many (at least one), or fails with kEOF when
  // the read position is at or past the end.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // whence 0: from the start, 1: from the current position, 2: from the end. Answers the new
  // position.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // A folder's entries in name order, continuing where the last call stopped: count <= 0 takes
  // all that remain (an empty list at the end), count > 0 at most count (kEOF at the end).
  virtual base::Result<std::vector<FileInfoPtr>> Readdir(int count) = 0;
  virtual base::Result<FileInfoPtr> Stat() const = 0;
  virtual base::Status Close() = 0;
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // Fails with "open NAME: file does not exist" (isNotFound) for a missing name and "open NAME:
  // invalid argument" (isInvalidArgument) for a name that is not a valid relative path.
  virtual base::Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// A relative path with "/" between non-empty elements, none of them "." or "..", no leading or
// trailing "/"; "." alone names the top.
bool validPath(std::string_view name);

// Reads an opened file from its read position to the end.
base::Result<std::string> readAll(File& f);

// One file of a tree built into the program.
struct EmbeddedFile {
  const char* path;  // "frontend/dist-encrypted/index.html"
  const unsigned char* data;
  size_t size;
};

class MemoryTree : public FileTree {
 public:
  // Folders follow from the paths. The bytes are not copied: they must outlive the tree. Fails
  // on an invalid path, a path given twice, or a file that is also used as a folder.
  static base::Result<std::shared_ptr<const MemoryTree>> build(std::span<const EmbeddedFile> files);
  // The same from (path, content) pairs that the tree copies and owns.
  static base::Result<std::shared_ptr<const MemoryTree>> copyOf(
      const std::vector<std::pair<std::string, std::string>>& files);

  base::Result<std::unique_ptr<File>> Open(std::string_view name) const override;
  // The sub-tree under a folder of this tree, sharing its bytes.
  base::Result<std::shared_ptr<const MemoryTree>> Sub(std::string_view dir) const;

  struct Node {
    bool dir = false;
    std::string_view data;
    std::map<std::string, std::shared_ptr<const Node>, std::less<>> children;  // byte order
  };

 private:
  MemoryTree(std::shared_ptr<const Node> root, std::shared_ptr<const void> owned)
      : root_(std::move(root)), owned_(std::move(owned)) {}
  std::shared_ptr<const Node> find(std::string_view name) const;

  std::shared_ptr<const Node> root_;
  std::shared_ptr<const void> owned_;  // copies made by copyOf, kept while any tree uses them
};

}  // namespace kelvaro::crypto
