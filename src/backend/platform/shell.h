// The system shell's side of deleting files: removal the way the file calls do it, the recycle
// bin, deletion at the next restart, where an open file really lives, short (8.3) names, and the
// process's elevation.
// Threads: every function may be called from many threads at once and keeps no state. All of
// them block on the file system except recycle(), which waits at most its bound, and
// openRecycleBin(), which only starts a program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"
#include "backend/platform/fs.h"

namespace kelvaro::platform::shell {

using base::Result;
using base::Status;

// Removes a file, or a folder only when it is empty; a link given as the path is removed itself,
// never what it points to. Windows: DeleteFileW, then RemoveDirectoryW; when they fail
// differently, a read-only file loses that attribute and is deleted once more. The error (of
// the file deletion; of the folder removal for a folder; of the attribute read when that failed)
// reads "remove <path>: <system message>".
Status removePath(const std::string& path);

// The refusal of a path one of whose folders is a link or junction (a folder swapped for one
// after the scan would lead the cleanup elsewhere): the error's whole text, told apart by
// Error::is(kLinkInPath).
inline constexpr std::string_view kLinkInPath = "路径中的文件夹已被替换为链接";
// Outcomes of CheckedFile::closeAndGone: the file is still where it was; it left its place but
// is not in the bin.
inline constexpr std::string_view kStillThere = "回收站操作返回成功但文件仍然存在";
inline constexpr std::string_view kLeftForElsewhere = "文件已离开原位置，但不在回收站中";
// The refusal to act on a name that no longer names the file that was opened and checked
// (Linux, where removal goes by name within the opened folder): Error::is(kReplaced).
inline constexpr std::string_view kReplaced = "文件在检查后已被替换";

// Which folder it is, by volume and file id (device and inode on Linux), whatever its spelling.
struct FolderId {
  uint64_t volume = 0;
  uint64_t fileId = 0;
  bool operator==(const FolderId&) const = default;
  auto operator<=>(const FolderId&) const = default;
};
// The identity of the folder a path names (links followed: a protected name may be one).
Result<FolderId> folderId(const std::string& path);

// The folders a cleanup never reaches into, as the system names them now, and the ones inside
// them that are cleaned all the same. Windows: the Windows folder (GetWindowsDirectoryW),
// Program Files and Program Files (x86) (SHGetKnownFolderPath), except the Windows folder's
// Temp, Prefetch, Logs, Minidump, LiveKernelReports, SystemTemp and CbsTemp. Linux: the
// operating system's own folders (system::isOperatingSystemFolder).
struct ProtectedFolders {
  std::vector<std::string> protect;
  std::vector<std::string> except;
};
ProtectedFolders protectedFolders();

// A file (or folder) opened once, so that where it really lies is read from this same opening
// and what is done to it goes through it: a folder of the path swapped for a link or junction
// after the check changes nothing.
// No folder on the way may be a link: opening such a path fails with kLinkInPath. The last
// element is opened as itself, a link as the link.
// Windows: one handle, the last element's reparse point not followed, backup semantics so that
// folders open too; the opening's final path must be the path as given (short names expanded),
// or some folder on the way was a link. Linux: the folders opened from one another (openat2
// with RESOLVE_NO_SYMLINKS, else openat with O_NOFOLLOW element by element; ".." is the opened
// folder's parent), the last element kept as a name relative to its opened folder. Not shared
// between threads.
class CheckedFile {
 public:
  // Opened for removal (Windows: DELETE access). Errors keep the system's case: isNotFound for
  // a missing file, isInUse for one another process holds without delete sharing. The text
  // reads "remove <path>: <system message>".
  static Result<CheckedFile> open(const std::string& path);
  // Opened only to read where it lies (Windows: attributes only, which conflicts with no other
  // opener). Errors read "open <path>: <system message>".
  static Result<CheckedFile> look(const std::string& path);
  CheckedFile();  // holds nothing
  CheckedFile(CheckedFile&&) noexcept;
  CheckedFile& operator=(CheckedFile&&) noexcept;
  ~CheckedFile();

  // The full path of the opened file, read from the opening ("\\?\" dropped).
  Result<std::string> finalPath() const;
  // The opened file as it is now, read from the opening: kind, size, modification time,
  // attributes, and which file it is (FileInfo::volume and fileId). Linux reads the opened
  // folder's entry, which must still be the file first met there, or kReplaced.
  Result<fs::FileInfo> info() const;
  // The folders that hold the opened file, nearest first, up to the root of its volume, each by
  // identity. Linux: walked up from the opened folder by "..", never by name. Windows: the
  // folders of the opening's final path, each opened as itself.
  Result<std::vector<FolderId>> folderChain() const;
  // Removes the opened file, or the opened folder when it is empty; a read-only file loses that
  // attribute and is removed once more. Windows: SetFileInformationByHandle with the
  // POSIX-semantics disposition, the classic one where the volume lacks it; a removal that the
  // system accepts while the name stays (another opener keeps it) reads "remove 返回成功但文件仍然
  // 存在". Linux: unlinkat relative to the opened folder, once its entry is found to be still the
  // opened file (else kReplaced); only a name in that one folder can change in between, so
  // nothing elsewhere can be reached. Only for open(); the file is spent.
  Status remove();
  // Moves the opened file into the recycle bin, as recycleNow does. Linux: renamed into the
  // trash from its opened folder, and the entry that arrived there must be the opened file (else
  // an error saying what went to the trash). Windows: the shell is handed the place read from
  // the opening. Works for look() and open(); the file stays open.
  Status recycle();
  // Closes the opening and tells whether the opened file has left its place for the bin (or
  // was removed): success, kStillThere, or kLeftForElsewhere followed by where it lies now.
  // Linux: asked of the opened folder (another file under the name counts as gone; recycle()
  // has checked what reached the trash). Windows: the opened file (volume and file index) must
  // no longer be at its place, and the opening's own final path must be in the volume's
  // "$Recycle.Bin" (under Wine, in the desktop trash), or the file be deleted.
  Status closeAndGone();

  struct Impl;

 private:
  explicit CheckedFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a user without administrator rights may change which file the path names until the
// next restart: a folder on the way that such a user owns, or whose access list lets one add to
// it (the file's own folder) or rename or remove in it (any folder above). Unreadable security
// counts as changeable. Linux has no such registry: always true.
bool othersMayRedirect(const std::string& finalPath);
// The rule on one folder's security descriptor in SDDL form (Windows; exposed for tests): true
// when an account other than SYSTEM, Administrators or TrustedInstaller owns it or is allowed
// to change it. `parent`: it is the file's own folder, where adding a name counts too.
bool sddlLetsOthersChange(const std::string& sddl, bool parent);

// Clears the read-only attribute of the path itself (a link is never followed), keeping the
// other attributes. Nothing happens when it is not set.
Status clearReadOnly(const std::string& path);

// Whether the path itself can still be examined (links not followed); any failure counts as gone.
bool pathExists(const std::string& path);

// Part of the error (Error::is) when the recycle bin would not keep the file and nothing was
// done to it: the bin turned off, too small, missing on the drive, or a trash that is unusable.
inline constexpr std::string_view kBinRefused = "回收站不会保留此文件";

// The shell's move into the recycle bin, run to its end on the calling thread. It never removes
// the file outright: where the bin would not keep it, the file stays and the error says why.
// Windows: first the volume is asked whether its bin would keep the file (recycleBinRefusal;
// under Wine, whether the desktop trash can be used), then SHFileOperationW, FO_DELETE with
// FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI; a non-zero code reads
// "SHFileOperationW 删除失败 (code=N): <the code's reason>", an aborted call "SHFileOperationW
// 操作被中止". Linux: the user's freedesktop trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash): the file goes to files/ with its info/<name>.trashinfo beside it; a
// file on another file system goes to that file system's $topdir/.Trash-$uid instead, and a
// trash that cannot take it is an error, never a removal. Refusals by the bin are kBinRefused.
// The read-only attribute (Windows) is cleared only once the bin will take the file, and put
// back when the shell leaves it in place; Linux moves a read-only file as it is.
Status recycleNow(const std::string& path);

// Learns, once per process and outside any per-file time bound, which way recycleNow will go
// (Windows: whether the system offers IFileOperation; the first COM activation of a process can
// take seconds under Wine). Safe from any thread; later calls return at once. Linux: nothing.
void prepareRecycle();

// What decides whether the Windows shell keeps a deleted file in the recycle bin; with
// FOF_NOCONFIRMATION it removes the file outright wherever the bin would not keep it.
struct RecycleBinFacts {
  bool fixedDrive = true;                 // removable, network and optical drives have no bin
  bool turnedOff = false;                 // the policy NoRecycleFiles, or the volume's NukeOnDelete
  std::optional<uint64_t> capacityBytes;  // the bin's size on the volume, when set
  std::optional<uint64_t> volumeBytes;    // the volume's size, when readable
  uint64_t fileBytes = 0;
};
// Empty when the bin would keep the file; otherwise why not. A bin whose size was never set is
// taken as 5% of the volume, the least Windows gives it.
std::string recycleBinRefusal(const RecycleBinFacts& facts);

// The reason behind a non-zero SHFileOperationW code: the system's message for a Windows error
// code, a description for the shell's own older codes (0x71 to 0xB7, 0x402, 0x10000 and up),
// whose numbers mean something else as Windows errors.
std::string shellCodeReason(int code);

using RecycleCall = std::function<Status(const std::string&)>;
inline constexpr std::chrono::milliseconds kRecycleBound{3000};
// The outcome of a recycle call that outlived its bound, ready once the call returns.
using LateOutcome = std::shared_future<Status>;

// `call` (recycleNow unless a test stands in) on a thread of its own, waited for at most `bound`,
// after prepareRecycle (which the bound does not cover).
// After the bound the error "SHFileOperationW 超时" (isDeadlineExceeded) comes back at once while
// the call goes on; `late`, when given, then receives the call's own outcome, so the caller can
// learn what really happened to the file. The thread owns its copy of the path, so the caller
// may leave.
Status recycle(const std::string& path, std::chrono::milliseconds bound = kRecycleBound, RecycleCall call = recycleNow,
               LateOutcome* late = nullptr);
// The error of a recycle call past its bound: "SHFileOperationW 超时", isDeadlineExceeded.
base::Error recycleTimedOut();

// Registers the path for deletion at the next restart (Windows: MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT; normally needs administrator rights). Linux has no such
// registry, so it always fails there.
Status deleteAtRestart(const std::string& path);

// Opens the recycle bin in the file manager without waiting for it (Windows: explorer with
// shell:RecycleBinFolder; Linux: xdg-open of the trash folder) and gives its process id. Fails
// only when the program cannot be started.
Result<int64_t> openRecycleBin();

// The full path of the file the path names, resolved from an open handle: junctions, symbolic
// links and short names in its folders are followed, "\\?\" and "\\.\" prefixes dropped. A link
// given as the path is described itself, not followed. When the file cannot be opened, its
// folder is resolved and the name joined to it.
Result<std::string> finalPath(const std::string& path);

// Windows: GetShortPathNameW (the 8.3 form where the volume keeps one). Linux has no short names:
// the path comes back as given when it exists.
Result<std::string> shortPath(const std::string& path);

// Whether the process runs with administrator rights (Windows: TokenElevation of the process
// token; Linux: effective user is root). An error when it cannot be read.
Result<bool> isElevated();

// The Linux trash folder (holding files/ and info/); empty on Windows, where the shell owns it.
std::string trashDir();

// Tests only: Linux walks element by element, as on a kernel without openat2. Nothing on Windows.
void walkElementByElementForTesting(bool on);

}  // namespace kelvaro::platform::shell
