// Lists and prepares folders ahead of the walkers that go through them, on threads of its own,
// so a walk that does work per entry (classifying files, summing sizes) keeps every core busy
// while each of its walkers still meets the entries of a folder in name order.
//
// A walk brings its rules as its own folder type, derived from ListedFolder: prepare() turns a
// range of listed entries into what the walk keeps of them (a category, a size, nothing) and
// names the sub-folders to enter. The lister knows nothing of those rules. One lister serves
// many walkers at once, each walking one root depth-first:
//
//   FolderLister lister(config, token);
//   FolderLister::Walk walk(lister);                     // one per root, in the walkers' order
//   auto root = std::make_shared<MyFolder>(walk, path);  // MyFolder : ListedFolder
//   lister.take(root);                                   // listed and prepared, or waited for
//   for (size_t i = 0; i < root->size(); ++i) {
//     if (i >= root->ready() && !lister.awaitReady(*root, i + 1)) break;  // cancelled
//     ... root->entries[i]; a sub-folder is take()n and walked the same way ...
//   }
//
// Order. The listing of a folder is sorted by the bytes of the UTF-8 names, on every platform,
// and prepare() sees it in that order. Queued folders are prepared earliest first in the walks'
// order: the walk begun first, then depth-first, name order within a folder; that is the
// folder some walker needs next.
//
// Who prepares what. Each folder is listed once and each entry prepared once: by a lister
// thread ahead of its walker, or by the walker itself in take() when no lister has begun it (a
// walker waiting for a lister meanwhile prepares other queued folders). A folder of at least
// ListerConfig::splitAt entries is prepared in parts of partSize entries by every lister and
// every waiting walker free to help, and its walker goes through it as the leading parts become
// ready (awaitReady). So prepare() runs on any thread, on disjoint ranges of one folder at once.
//
// Memory. A lister takes a queued folder only while fewer than maxAhead entries (folders count
// as one more each) are prepared and not yet taken by their walker, so what is held ahead stays
// below maxAhead plus one folder's listing per lister thread; a folder examined in parts counts
// whole once it is listed. Folders queued and not yet listed (a path and a place each) are not
// counted.
//
// Faults. A folder that cannot be listed is no error: listed() is false and it has no entries.
// An exception from prepare() belongs to its folder, whichever thread met it: take() rethrows
// it to the walker of a folder prepared by someone else (a walker's own prepare() simply
// throws), and awaitReady() rethrows the fault of a part once the walker reaches that part.
// Listers and helping walkers go on with other work; the parts after a failed one are still
// prepared, the walker only never gets past it.
//
// Cancellation. After a stop request, and for a walk that has ended, nothing more of it is
// prepared ahead: queued folders are dropped and parts not yet begun are left unexamined;
// awaitReady() answers false when the entries it waits for will never be ready.
//
// Trees already read. A walk may bring a TreeSource (an NTFS volume's file table read whole):
// its folders are then listed from that tree, entries described in full, and the file system
// is not asked. Everything else (order, parts, rules) is the same.
//
// Threads: take() and awaitReady() block the calling walker (helping meanwhile); everything
// else answers at once. Every folder keeps a pointer to its lister: let go of them all before
// the lister, whose destructor stops and joins its threads and drops the folders it holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/error.h"
#include "backend/platform/fs.h"

namespace kelvaro::scanner {

// A tree held in memory that a walk lists instead of the file system. Paths are the walk's own
// (its root joined with the names below it). Safe from many threads at once; answers from
// memory without blocking.
class TreeSource {
 public:
  virtual ~TreeSource() = default;
  // The root or an entry below it, as fs::lstat would describe it; fails for a path it does
  // not hold.
  virtual base::Result<platform::fs::FileInfo> lstat(const std::string& path) const = 0;
  // A folder's entries sorted by name bytes and described in full; fails for a path that is
  // not a folder of the tree (the walk passes it over, as an unlistable folder).
  virtual base::Result<std::vector<platform::fs::FileInfo>> list(const std::string& path) const = 0;
};

struct ListerConfig {
  int threads = 0;          // lister threads; 0 or less: one per logical processor
  size_t splitAt = 2048;    // folders with at least this many entries are prepared in parts
  size_t partSize = 512;    // entries per part
  size_t maxAhead = 65536;  // entries and folders prepared and not yet taken, at most
};

class ListedFolder;
using ListedFolderPtr = std::shared_ptr<ListedFolder>;

class FolderLister {
 public:
  FolderLister(ListerConfig config, std::stop_token token);
  ~FolderLister();
  FolderLister(const FolderLister&) = delete;
  FolderLister& operator=(const FolderLister&) = delete;

  // One walk of a root, from its creation to end() or destruction. Walks are numbered as they
  // are created, and the folders of an earlier walk are prepared first.
  class Walk {
   public:
    explicit Walk(FolderLister& lister);
    // A walk whose folders are listed from `source` instead of the file system.
    Walk(FolderLister& lister, std::shared_ptr<const TreeSource> source);
    ~Walk() { end(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // The walker has left: its folders are no longer needed.
    void end();

   private:
    friend class ListedFolder;
    struct State;
    FolderLister& lister_;
    std::shared_ptr<State> state_;
    uint32_t number_;
  };

  // The walker's folder, listed with its entries prepared or being prepared in parts: by the
  // calling thread when nobody has begun it, else waited for. Rethrows the folder's fault.
  void take(const ListedFolderPtr& folder);

  // Waits until the first `want` entries of a taken folder are prepared, helping with large
  // folders meanwhile. False when they never will be (cancelled, or the walk ended); rethrows
  // the fault of a part that failed, once (later calls return false).
  bool awaitReady(ListedFolder& folder, size_t want);

 private:
  friend class ListedFolder;
  struct Split;

  void prepare(const ListedFolderPtr& folder);
  void prepareRange(ListedFolder& folder, platform::fs::Listing& list, size_t begin, size_t end,
                    std::vector<ListedFolderPtr>& children);
  void queueChildren(std::vector<ListedFolderPtr>& children);
  void work(Split& s, bool one);
  void partEnded(Split& s, size_t part, bool prepared, std::exception_ptr fault);
  bool helpSplit(bool one);
  ListedFolderPtr pop(bool wait);
  void run();
  bool stopping();
  void runAhead(const ListedFolderPtr& folder);
  void releaseAhead(size_t share);
  static void markWalkable(ListedFolder& folder);

  const ListerConfig config_;
  std::stop_token token_;
  std::atomic<size_t> ahead_{0};
  std::atomic<uint32_t> walks_{0};

  std::mutex mu_;  // guards queue_, splits_, idle_ and stopping_
  // A plain flag and condition variable rather than stop-token waits: in MinGW's library a stop
  // request that meets the waiter's own stop callback can leave the waiter blocked for good.
  std::condition_variable cv_;
  // Queued folders, a heap, earliest on top. Each carries its place in the order, so comparing
  // two does not go through the folders themselves.
  struct Queued {
    std::span<const uint32_t> order;  // the folder's own order, which lives as long as it does
    ListedFolderPtr folder;
  };
  std::vector<Queued> queue_;
  std::vector<std::shared_ptr<Split>> splits_;  // large folders being examined in parts
  std::atomic<int> splitCount_{0};              // splits_.size(), readable without mu_
  int idle_ = 0;                                // listers waiting for work
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One folder of a walk. A walk derives its own type holding the prepared entries.
class ListedFolder {
 public:
  virtual ~ListedFolder();
  ListedFolder(const ListedFolder&) = delete;
  ListedFolder& operator=(const ListedFolder&) = delete;

  const std::string path;
  const std::string prefix;  // the path ending in a separator: an entry's path is prefix + name
  // Place in the walks' order: the walk's number, then the index of each folder on the way down.
  const std::vector<uint32_t> order;

  // Valid once taken.
  bool listed() const { return listed_; }  // false: it could not be listed and has no entries
  size_t size() const { return size_; }    // entries in the listing
  // Entries [0, ready()) are prepared.
  size_t ready() const { return ready_.load(std::memory_order_acquire); }

 protected:
  // The root of a walk.
  ListedFolder(const FolderLister::Walk& walk, std::string path);
  // The sub-folder at `index` of the parent's listing; path: the parent's prefix and its name.
  ListedFolder(const ListedFolder& parent, std::string path, uint32_t index);

  // Makes room for n entries; called once, before any prepare().
  virtual void allocate(size_t n) = 0;
  // Prepares entries [first, first + infos.size()) from their listing (regular files described
  // in full; folders, links and other entries by name and kind; see fs::describeFiles). Names
  // may be moved out. Sub-folders to enter go to `children`, created with the constructor above,
  // and are listed ahead. Called for disjoint ranges on several threads at once.
  virtual void prepare(std::span<platform::fs::FileInfo> infos, size_t first,
                       std::vector<ListedFolderPtr>& children) = 0;

 private:
  friend class FolderLister;
  enum : int { kQueued, kTaken, kClaimed };  // kTaken: by a lister; kClaimed: by its walker

  FolderLister* const lister_;
  const std::shared_ptr<FolderLister::Walk::State> walk_;
  std::atomic<int> state_{kQueued};
  std::mutex mu_;  // guards the wait for walkable_
  std::condition_variable cv_;
  // Set once the folder is listed (or found unreadable, or failed); the fields below before it.
  std::atomic<bool> walkable_{false};
  std::atomic<size_t> ready_{0};
  // Its share of what the listers hold ahead (its entries and itself), given back when its
  // walker takes it.
  size_t counted_ = 0;
  size_t size_ = 0;
  bool listed_ = false;
  std::exception_ptr fault_;                    // met by a thread other than its walker's
  std::shared_ptr<FolderLister::Split> split_;  // set when the entries are prepared in parts
};

}  // namespace kelvaro::scanner
