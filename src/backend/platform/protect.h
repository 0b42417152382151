// Data sealed for the current user of this machine, such as the cloud login's tokens at rest.
// Windows: CryptProtectData / CryptUnprotectData for the current user, no extra entropy, never a
// prompt. The key is Windows' own, derived from the user's logon secret.
// POSIX stand-in: AES-256-GCM under a random 32-byte key kept in the file "user.key" of
// keyFolder, which only the user can read (mode 0600, owned by the user; any other key file is
// refused, never used). Weaker than Windows': the key lies beside the data it protects, so a
// copy of the folder (a backup, a stolen disk) opens the data; it keeps other users out and the
// secret out of plain sight, no more.
// Threads: both calls may run from many threads and processes at once (the key file is created
// once, atomically). They block on the key file (POSIX) or the system's key store (Windows).
#pragma once

#include <string>
#include <string_view>

#include "backend/base/error.h"
#include "backend/platform/crypto.h"

namespace kelvaro::platform::protect {

// keyFolder is where the POSIX stand-in keeps its key (made there on first use); Windows keeps
// the key in the user's profile and ignores it.
base::Result<crypto::Bytes> forUser(std::string_view plain, const std::string& keyFolder);
// Fails for anything that was not sealed by forUser for this user (wrong key, changed bytes).
base::Result<std::string> openForUser(const crypto::Bytes& sealed, const std::string& keyFolder);

}  // namespace kelvaro::platform::protect
