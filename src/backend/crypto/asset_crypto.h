// The deciphering file system the page is served from. Each page file is stored as a 12-byte
// nonce, the AES-256-GCM ciphertext and the 16-byte tag (no additional data), under a 256-bit key
// that lies in the same folder: the first top-level regular file of exactly 32 bytes in name
// order (".akey"). Folders, files of exactly 32 bytes and files below 28 bytes are handed out
// as stored; every other file is deciphered whole in memory on each open, never cached.
// After NewDecryptFS the key and the tree are read-only: Open may run on many threads at once.
// Each memFile belongs to the caller that opened it. Nothing blocks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/base/error.h"
#include "backend/crypto/file_tree.h"
#include "backend/platform/crypto.h"

namespace kelvaro::crypto {

using platform::crypto::Bytes;

inline constexpr size_t kStoredOverhead = platform::crypto::kNonceSize + platform::crypto::kTagSize;  // 28

class decryptFS : public FileTree {
 public:
  decryptFS(std::shared_ptr<const FileTree> inner, Bytes key) : inner_(std::move(inner)), key_(std::move(key)) {}
  // "read encrypted NAME: cause" when the stored file cannot be read, "decrypt NAME: cause" when
  // it does not authenticate; the inner tree's own error when it cannot be opened.
  base::Result<std::unique_ptr<File>> Open(std::string_view name) const override;

 private:
  std::shared_ptr<const FileTree> inner_;
  Bytes key_;
};

// Finds the key in the top level of the tree. An error here ("asset crypto: ...") means the
// program was built without its page and start-up must stop.
base::Result<std::shared_ptr<const decryptFS>> NewDecryptFS(std::shared_ptr<const FileTree> tree);

// The plaintext of a stored file. Data shorter than 28 bytes is returned unchanged; otherwise the
// authentication error when the data or the key does not match.
base::Result<Bytes> decryptFile(std::string_view stored, const Bytes& key);

class memFileInfo : public FileInfo {
 public:
  memFileInfo(std::string name, int64_t size) : name_(std::move(name)), size_(size) {}
  std::string Name() const override { return name_; }  // as opened, folders included
  int64_t Size() const override { return size_; }      // plaintext length
  uint32_t Mode() const override { return 0444; }
  std::chrono::sys_seconds ModTime() const override { return zeroTime(); }
  bool IsDir() const override { return false; }
  const void* Sys() const override { return nullptr; }

 private:
  std::string name_;
  int64_t size_;
};

// A deciphered file: its plaintext and a read position.
class memFile : public File {
 public:
  memFile(std::string name, Bytes data) : name_(std::move(name)), data_(std::move(data)) {}
  base::Result<size_t> Read(void* buf, size_t n) override;
  // Fails with "bad whence N" or "invalid seek position" (a position below 0; the position stays).
  // A position past the end is allowed: reads there answer kEOF.
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<std::vector<FileInfoPtr>> Readdir(int count) override;  // "not a directory"
  base::Result<FileInfoPtr> Stat() const override;
  base::Status Close() override { return {}; }

 private:
  std::string name_;
  Bytes data_;
  int64_t offset_ = 0;
};

}  // namespace kelvaro::crypto
