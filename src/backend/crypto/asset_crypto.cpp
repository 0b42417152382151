/*
 * Serves files from a tree whose contents are stored encrypted with AES-GCM, decrypting each on
 * opening. NewDecryptFS finds the key in the same tree and builds a decryptFS around both. Its
 * Open reads a stored file whole, passes it through decryptFile and hands out a memFile, which
 * then answers reads and seeks from memory.
 */
#include "backend/crypto/asset_crypto.h"

#include <algorithm>
#include <cstring>

#include "backend/base/strings.h"

namespace kelvaro::crypto {

namespace pc = platform::crypto;

base::Result<Bytes> decryptFile(std::string_view stored, const Bytes& key) {
  // Too short to hold the nonce and the tag, so it cannot be a sealed file and is returned
  // unchanged.
  if (stored.size() < kStoredOverhead) return Bytes(stored.begin(), stored.end());
  // The nonce stands in front of the sealed data. aesGcmOpen also verifies the tag, so changed
  // bytes or a wrong key give an error rather than garbage.
  const Bytes nonce(stored.begin(), stored.begin() + pc::kNonceSize);
  const Bytes sealed(stored.begin() + pc::kNonceSize, stored.end());
  return pc::aesGcmOpen(key, nonce, sealed);
}

base::Result<std::shared_ptr<const decryptFS>> NewDecryptFS(std::shared_ptr<const FileTree> tree) {
  // A lambda, so that the folder is closed on one path whether or not Readdir succeeded.
  auto listing = [&]() -> base::Result<std::vector<FileInfoPtr>> {
    auto top = tree->Open(".");
    if (!top) return std::unexpected(top.error());
    auto entries = (*top)->Readdir(-1);
    (void)(*top)->Close();
    return entries;
  }();
  if (!listing) return std::unexpected(base::wrap("asset crypto: cannot read embedded FS", listing.error()));
  // Sorting by name makes the choice of key the same on each start when several files have the
  // key's size.
  std::sort(listing->begin(), listing->end(),
            [](const FileInfoPtr& a, const FileInfoPtr& b) { return a->Name() < b->Name(); });

  std::string key;
  bool found = false;
  for (const auto& e : *listing) {
    // The key is recognised by its size alone, and only among the files directly in the root.
    if (!e || e->IsDir() || e->Size() != static_cast<int64_t>(pc::kKeySize)) continue;
    auto f = tree->Open(e->Name());
    if (!f) continue;
    auto bytes = readAll(**f);
    (void)(*f)->Close();
    // A failed read leaves key empty and still ends the search; the length check below then
    // reports it. Only a file that cannot be opened makes the loop go on to the next one.
    key = bytes.value_or("");
    found = true;
    break;
  }
  if (!found || key.size() != pc::kKeySize) return base::fail("asset crypto: no 32-byte key file found in embedded FS");
  return std::make_shared<const decryptFS>(std::move(tree), Bytes(key.begin(), key.end()));
}

base::Result<std::unique_ptr<File>> decryptFS::Open(std::string_view name) const {
  auto f = inner_->Open(name);
  if (!f) return f;
  auto info = (*f)->Stat();
  if (!info) {
    (void)(*f)->Close();
    return std::unexpected(info.error());
  }
  const int64_t size = (*info)->Size();
  // Folders, files of exactly the key's size and files too short to be sealed are passed on as the
  // inner tree opened them, without decryption.
  if ((*info)->IsDir() || size == static_cast<int64_t>(pc::kKeySize) || size < static_cast<int64_t>(kStoredOverhead))
    return f;
  auto stored = readAll(**f);
  (void)(*f)->Close();
  const std::string n(name);
  if (!stored) return std::unexpected(base::wrap("read encrypted " + n, stored.error()));
  auto plain = decryptFile(*stored, key_);
  if (!plain) return std::unexpected(base::wrap("decrypt " + n, plain.error()));
  return std::unique_ptr<File>(new memFile(n, std::move(*plain)));
}

base::Result<size_t> memFile::Read(void* buf, size_t n) {
  // The end is reported as an error, not as a count of 0; an empty file does so on its first read.
  // It also keeps the subtraction below from wrapping after a seek past the end.
  if (offset_ >= static_cast<int64_t>(data_.size())) return base::fail(eofError());
  // Reads may be short: with 10 bytes, offset 8 and n = 4, two are copied.
  const size_t k = std::min(n, data_.size() - static_cast<size_t>(offset_));
  std::memcpy(buf, data_.data() + offset_, k);
  offset_ += static_cast<int64_t>(k);
  return k;
}

// whence 0 counts from the start, 1 from the current position and 2 from the end, so offset -4
// with whence 2 in 10 bytes gives 6. Positions beyond the end are allowed, and a failed call
// leaves offset_ as it was.
base::Result<int64_t> memFile::Seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = offset_; break;
    case 2: base = static_cast<int64_t>(data_.size()); break;
    default: return base::fail(base::strf("bad whence %d", whence));
  }
  int64_t pos;
  // A sum past the largest position is no position at all.
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) return base::fail("invalid seek position");
  offset_ = pos;
  return pos;
}

base::Result<std::vector<FileInfoPtr>> memFile::Readdir(int) { return base::fail("not a directory"); }

// Reports the decrypted size, which is smaller than the stored one by the nonce and the tag.
base::Result<FileInfoPtr> memFile::Stat() const {
  return std::make_shared<const memFileInfo>(name_, static_cast<int64_t>(data_.size()));
}

}  // namespace kelvaro::crypto
