// Code signatures and the files a program update is downloaded into and installed from: their
// SHA-256, their version resource, and folders that only administrators can change.
//
// Windows: Authenticode through WinVerifyTrust (the generic verification action, no user
// interface), reading the file through a handle this process holds with read sharing only, so
// nobody can write, rename or delete it between the check and the use; the signer's certificate
// comes from the same verification's state. POSIX has no Authenticode: supported() is false and
// verify() fails, the answer of a system without the facility; holding and copying files and
// the folder work there as they do on Windows.
//
// Threads: nothing is shared; a HeldFile belongs to one thread at a time. Everything blocks on
// the file system; verify() also on the system's trust providers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/base/error.h"

namespace kelvaro::platform::codesign {

using base::Result;
using base::Status;

// Whether the system verifies code signatures (Windows only).
bool supported();

struct Signature {
  bool present = false;  // false: the file carries no signature at all
  std::string subject;   // the signer certificate's subject, X.500 form ("CN=..., O=..., C=...")
  std::string issuer;    // the same certificate's issuer, same form
};

// A program's file version from its version resource (VS_FIXEDFILEINFO), major first.
using FileVersion = std::array<uint16_t, 4>;
std::string versionText(const FileVersion& v);  // "2.6.0.0"

// SHA-256 of data given in pieces. Windows: CNG; POSIX: OpenSSL.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  std::array<uint8_t, 32> finish();  // once

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file opened for reading that nobody may change while it is held.
class HeldFile {
 public:
  // Windows: read access with read sharing only; fails when someone holds the file open for
  // writing or deleting. POSIX: an ordinary read-only descriptor.
  static Result<HeldFile> open(const std::string& path);
  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

  const std::string& path() const;
  // The held file's signature. Unsigned: present is false. A signature that does not hold (the
  // file changed after signing, a broken certificate, a file that is no program) is an error
  // with the system's reason.
  Result<Signature> verify() const;
  // Writes the held file's whole content to `to` (created, or emptied when it exists) and
  // flushes it to the disk.
  Status copyTo(const std::string& to) const;
  // Up to n bytes from offset; fewer only at the end of the file.
  Result<size_t> readAt(uint64_t offset, void* buffer, size_t n) const;
  // The file version of the held program's version resource, read through the handle; nullopt
  // when the file is a program without one. A file that is no PE program fails.
  Result<std::optional<FileVersion>> version() const;

  struct Impl;

 private:
  explicit HeldFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates the folder, or takes the existing one, so that only administrators and the system can
// change what it holds; everyone may read. Windows: a protected access list (SYSTEM and
// Administrators full control, Users read and run), set again on an existing folder; a link in
// its place is refused. POSIX: mode 0755, owned by this process's user.
Status makeAdminOnlyFolder(const std::string& path);

// Creates the folder, or takes the existing one, so that only administrators and the system can
// see or change it. Windows: a protected access list with SYSTEM and Administrators alone, owned
// by Administrators, both set again on an existing folder (which anyone may have made in a
// user's folder). POSIX: mode 0700, owned by this process's user (root for the real program).
// A link in the folder's place is refused on both.
Status makePrivateFolder(const std::string& path);

// A file that did not exist before: created exclusively (CREATE_NEW; O_EXCL|O_NOFOLLOW, so no
// link or earlier file is ever followed or reused) under a fresh random name in folder, for
// writing. Removed on destruction unless keep() was called.
class FreshFile {
 public:
  static Result<FreshFile> create(const std::string& folder, const std::string& prefix, const std::string& suffix);
  FreshFile(FreshFile&&) noexcept;
  FreshFile& operator=(FreshFile&&) noexcept;
  ~FreshFile();

  const std::string& path() const;
  Status write(const void* data, size_t n);
  // Flushes and closes; the file then stays.
  Status keep();

  struct Impl;

 private:
  explicit FreshFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// prefix, 24 random hexadecimal digits, suffix.
Result<std::string> freshName(const std::string& prefix, const std::string& suffix);
}  // namespace detail

}  // namespace kelvaro::platform::codesign
