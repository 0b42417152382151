// The Windows registry: open a key under a predefined root, list its value names, read string
// and integer data, delete a value or a key with everything below it, and export a key as reg.exe writes it. Also the
// file status query whose "not found" answer marks a registry entry as stale. POSIX has no registry: every key fails to
// open, as a key that does not exist would on Windows. Threads: the functions keep no state and may run on many threads
// at once; a Key belongs to one thread at a time. Every call blocks on the registry; exportKey also waits for reg.exe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::registry {

enum class Root { ClassesRoot, CurrentUser, LocalMachine, Users };

// Access masks as Windows defines them.
inline constexpr uint32_t kRead = 0x20019;     // KEY_READ
inline constexpr uint32_t kSetValue = 0x0002;  // KEY_SET_VALUE

// An open key, closed when the owner goes. Errors carry the system's message alone, so callers
// can put their own words in front of it.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(Key&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Key& operator=(Key&& o) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The names of the key's own values in index order (RegQueryInfoKeyW, then RegEnumValueW
  // from index 0 until no more items), at most `limit` of them. Any other failure of the
  // enumeration fails the whole listing.
  base::Result<std::vector<std::string>> valueNames(size_t limit = std::numeric_limits<size_t>::max()) const;
  // REG_SZ or REG_EXPAND_SZ data as stored (not expanded), up to its first NUL. Any other type,
  // data longer than kMaxStringBytes, or a failed read is an error.
  base::Result<std::string> readString(const std::string& name) const;
  // REG_DWORD or REG_QWORD data; any other type or size is an error.
  base::Result<uint64_t> readInteger(const std::string& name) const;
  // RegDeleteValueW.
  base::Status deleteValue(const std::string& name) const;
  // Whether the key holds a value of that name (RegQueryValueExW without reading its data).
  bool hasValue(const std::string& name) const;

  static constexpr size_t kMaxStringBytes = 1 << 20;

 private:
  friend base::Result<Key> open(Root root, const std::string& path, uint32_t access);
  explicit Key(void* h) : h_(h) {}
  void* h_ = nullptr;  // HKEY
};

// RegOpenKeyExW on the root with the sub-key path and the access mask.
base::Result<Key> open(Root root, const std::string& path, uint32_t access);

// Removes the sub-key `path` of the root with every key and value below it (RegDeleteTreeW on
// its parent, opened for that alone). The path must name a key below the root, not the root.
base::Status deleteKeyTree(Root root, const std::string& path);

// Whether the status query of a path (its attributes; links not followed) fails because nothing
// is there: Windows ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or ERROR_BAD_NETPATH; POSIX
// ENOENT or ENOTDIR. A path that exists, or whose query fails otherwise (access denied, an
// invalid name), is not "not found". A relative path is looked up from the working folder.
bool pathNotFound(const std::string& path);

// The export of one key (its long root name, "HKEY_CURRENT_USER\\..."), as the bytes of the file
// that "reg export KEY FILE /y" writes (UTF-16LE with a byte-order mark on Windows). reg.exe is
// started by its full path in the system folder and writes into a fresh folder with an
// unpredictable name that only this user can use (reg cannot write to CON everywhere, and a
// shared folder would let another program swap the file); the folder is removed afterwards.
// Fails when reg cannot be started, ends with another code than 0 or runs past its time-out, or
// when the file is missing or larger than kMaxExportBytes.
inline constexpr uint64_t kMaxExportBytes = 64ull << 20;
base::Result<std::string> exportKey(const std::string& keyPath);

}  // namespace kelvaro::platform::registry
