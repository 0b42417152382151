// Code signatures and the files a program update is installed from.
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

#include <memory>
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

}  // namespace kelvaro::platform::codesign
