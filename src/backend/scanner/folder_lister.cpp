#include "backend/scanner/folder_lister.h"

#include <algorithm>
#include <utility>

#include "backend/base/path.h"
#include "backend/platform/system.h"

namespace kelvaro::scanner {

namespace fs = platform::fs;

namespace {

std::string prefixOf(const std::string& path) {
  std::string p;
  p.reserve(path.size() + 1);
  p.append(path);
  if (p.empty() || !base::path::isSeparator(p.back())) p.push_back(base::path::kSeparator);
  return p;
}

std::vector<uint32_t> childOrder(const std::vector<uint32_t>& parent, uint32_t index) {
  std::vector<uint32_t> order;
  order.reserve(parent.size() + 1);
  order = parent;
  order.push_back(index);
  return order;
}

// Heap order: the earliest folder of the walks' order on top.
template <class Q>
bool later(const Q& a, const Q& b) {
  return std::lexicographical_compare(b.order.begin(), b.order.end(), a.order.begin(), a.order.end());
}

ListerConfig checked(ListerConfig c) {
  if (c.threads <= 0) c.threads = std::max(1, platform::system::logicalProcessorCount());
  c.splitAt = std::max<size_t>(c.splitAt, 1);  // an empty folder is never split
  c.partSize = std::max<size_t>(c.partSize, 1);
  return c;
}

}  // namespace

struct FolderLister::Walk::State {
  std::atomic<bool> ended{false};
  std::shared_ptr<const TreeSource> source;  // null: the file system
};

// A large folder being examined in parts. The part that ends last closes the listing and lets
// go of the folder.
struct FolderLister::Split {
  Split(ListedFolderPtr f, fs::Listing l, size_t n)
      : folder(std::move(f)), list(std::move(l)), parts(n), prepared(n, false) {}
  ListedFolderPtr folder;
  fs::Listing list;
  const size_t parts;
  std::atomic<size_t> next{0};  // the next part to start
  std::mutex mu;                // guards what follows, and the folder's ready count
  std::condition_variable cv;   // a part ended
  std::vector<bool> prepared;   // per part: ended with its entries ready
  size_t done = 0;              // parts ended
  size_t whole = 0;             // leading parts prepared
  std::exception_ptr fault;     // the first part that failed; its walker gets it
};

// ---- Folders and walks ------------------------------------------------------------------------

FolderLister::Walk::Walk(FolderLister& lister)
    : lister_(lister), state_(std::make_shared<State>()), number_(lister.walks_.fetch_add(1)) {}

FolderLister::Walk::Walk(FolderLister& lister, std::shared_ptr<const TreeSource> source) : Walk(lister) {
  state_->source = std::move(source);
}

void FolderLister::Walk::end() { state_->ended.store(true); }

ListedFolder::ListedFolder(const FolderLister::Walk& walk, std::string p)
    : path(std::move(p)), prefix(prefixOf(path)), order{walk.number_}, lister_(&walk.lister_), walk_(walk.state_) {}

ListedFolder::ListedFolder(const ListedFolder& parent, std::string p, uint32_t index)
    : path(std::move(p)),
      prefix(prefixOf(path)),
      order(childOrder(parent.order, index)),
      lister_(parent.lister_),
      walk_(parent.walk_) {}

ListedFolder::~ListedFolder() {
  if (counted_) lister_->releaseAhead(counted_);
}

// ---- The lister -------------------------------------------------------------------------------

FolderLister::FolderLister(ListerConfig config, std::stop_token token)
    : config_(checked(config)), token_(std::move(token)) {
  for (int i = 0; i < config_.threads; ++i) threads_.emplace_back([this] { run(); });
}

FolderLister::~FolderLister() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  std::vector<Queued> rest;
  std::vector<std::shared_ptr<Split>> splits;
  {
    std::lock_guard lock(mu_);
    rest.swap(queue_);
    splits.swap(splits_);
  }
  // Parts nobody started (the walk ended first): the split and its folder hold each other.
  for (auto& s : splits) s->folder.reset();
}

void FolderLister::take(const ListedFolderPtr& folder) {
  int expected = ListedFolder::kQueued;
  if (folder->state_.compare_exchange_strong(expected, ListedFolder::kClaimed)) {
    prepare(folder);
    return;
  }
  while (!folder->walkable_.load(std::memory_order_acquire)) {
    if (helpSplit(true)) continue;
    if (ListedFolderPtr other = pop(false)) {
      runAhead(other);
      continue;
    }
    std::unique_lock lock(folder->mu_);
    folder->cv_.wait(lock, [&] { return folder->walkable_.load(std::memory_order_acquire) || splitCount_.load() > 0; });
  }
  if (folder->counted_) releaseAhead(std::exchange(folder->counted_, 0));
  // Handed over, not shared: the exception's count lives in the uninstrumented runtime, so its
  // last owner must be the thread that catches it.
  if (folder->fault_) std::rethrow_exception(std::exchange(folder->fault_, nullptr));
}

bool FolderLister::awaitReady(ListedFolder& folder, size_t want) {
  const std::shared_ptr<Split> s = folder.split_;
  while (folder.ready_.load(std::memory_order_acquire) < want) {
    if (!s) return false;
    if (helpSplit(true)) continue;
    std::unique_lock lock(s->mu);
    if (folder.ready_.load(std::memory_order_acquire) >= want) break;
    if (s->done == s->parts) {
      if (s->fault) std::rethrow_exception(std::exchange(s->fault, nullptr));  // once, to the walker
      return false;
    }
    s->cv.wait(lock, [&] {
      return folder.ready_.load(std::memory_order_acquire) >= want || s->done == s->parts || splitCount_.load() > 0;
    });
  }
  return true;
}

// Lists a folder and prepares its entries, or hands a large folder's entries out in parts;
// queues the sub-folders to enter.
void FolderLister::prepare(const ListedFolderPtr& folderPtr) {
  ListedFolder& f = *folderPtr;
  base::Result<fs::Listing> list = [&]() -> base::Result<fs::Listing> {
    const TreeSource* tree = f.walk_->source.get();
    if (!tree) return fs::listNames(f.path, false);
    auto entries = tree->list(f.path);
    if (!entries) return std::unexpected(entries.error());
    fs::Listing l;
    l.entries = std::move(*entries);
    return l;
  }();
  const size_t n = list ? list->entries.size() : 0;
  if (f.state_.load() == ListedFolder::kTaken) {  // ahead of its walker
    f.counted_ = n + 1;
    ahead_.fetch_add(n + 1);
  }
  if (!list) {  // an unreadable folder is passed over
    markWalkable(f);
    return;
  }
  f.listed_ = true;
  f.size_ = n;
  f.allocate(n);
  if (n < config_.splitAt) {
    std::vector<ListedFolderPtr> children;
    prepareRange(f, *list, 0, n, children);
    f.ready_.store(n, std::memory_order_relaxed);  // published with walkable
    markWalkable(f);
    queueChildren(children);
    return;
  }
  auto split = std::make_shared<Split>(folderPtr, std::move(*list), (n + config_.partSize - 1) / config_.partSize);
  f.split_ = split;
  {
    std::lock_guard lock(mu_);
    splits_.push_back(split);
    splitCount_.store(static_cast<int>(splits_.size()));
    cv_.notify_all();
  }
  markWalkable(f);
}

void FolderLister::prepareRange(ListedFolder& f, fs::Listing& list, size_t begin, size_t end,
                                std::vector<ListedFolderPtr>& children) {
  const std::span<fs::FileInfo> range = std::span<fs::FileInfo>(list.entries).subspan(begin, end - begin);
  if (!f.walk_->source) fs::describeFiles(list, range);  // a tree's entries come described
  f.prepare(range, begin, children);
}

void FolderLister::markWalkable(ListedFolder& f) {
  {
    std::lock_guard lock(f.mu_);
    f.walkable_.store(true, std::memory_order_release);
  }
  f.cv_.notify_all();
}

void FolderLister::queueChildren(std::vector<ListedFolderPtr>& children) {
  if (children.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& c : children) {
    const std::span<const uint32_t> order(c->order);
    queue_.push_back({order, std::move(c)});
    std::push_heap(queue_.begin(), queue_.end(), later<Queued>);
  }
  if (idle_ > 0) cv_.notify_all();
}

// Runs parts of a split until none is left to start (one part only when `one`). Whoever starts
// the last part withdraws the split, so nobody looks for work in it any more. Parts of a walk
// that has ended are dropped unexamined.
void FolderLister::work(Split& s, bool one) {
  for (size_t part; (part = s.next.fetch_add(1)) < s.parts;) {
    if (part + 1 == s.parts) {
      std::lock_guard lock(mu_);
      std::erase_if(splits_, [&](const std::shared_ptr<Split>& x) { return x.get() == &s; });
      splitCount_.store(static_cast<int>(splits_.size()));
    }
    ListedFolder& f = *s.folder;  // held until the last part ends
    bool prepared = false;        // dropped or failed otherwise
    std::exception_ptr fault;
    if (!token_.stop_requested() && !f.walk_->ended.load()) {
      std::vector<ListedFolderPtr> children;
      try {
        prepareRange(f, s.list, part * config_.partSize, std::min(f.size_, (part + 1) * config_.partSize), children);
        prepared = true;
        queueChildren(children);  // unqueued sub-folders are prepared by their walker instead
      } catch (...) {
        if (!prepared) fault = std::current_exception();
      }
    }
    partEnded(s, part, prepared, std::move(fault));
    if (one) return;
  }
}

void FolderLister::partEnded(Split& s, size_t part, bool prepared, std::exception_ptr fault) {
  ListedFolderPtr last;  // let go outside the lock
  fs::Listing closing;
  {
    std::lock_guard lock(s.mu);
    s.prepared[part] = prepared;
    if (fault && !s.fault) s.fault = std::move(fault);
    while (s.whole < s.parts && s.prepared[s.whole]) ++s.whole;
    s.folder->ready_.store(std::min(s.whole * config_.partSize, s.folder->size_), std::memory_order_release);
    if (++s.done == s.parts) {
      last = std::move(s.folder);
      closing = std::move(s.list);
    }
  }
  s.cv.notify_all();
}

// Helps with a large folder if one is being examined; false when there is none.
bool FolderLister::helpSplit(bool one) {
  if (splitCount_.load() == 0) return false;
  std::shared_ptr<Split> s;
  {
    std::lock_guard lock(mu_);
    if (splits_.empty()) return false;
    s = splits_.front();
  }
  work(*s, one);
  return true;
}

// The next queued folder, if the listers may go further ahead.
ListedFolderPtr FolderLister::pop(bool wait) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() && ahead_.load() < config_.maxAhead; };
  if (wait) {
    ++idle_;
    cv_.wait(lock, [&] { return ready() || !splits_.empty() || stopping_; });
    --idle_;
  }
  if (!ready()) return nullptr;
  std::pop_heap(queue_.begin(), queue_.end(), later<Queued>);
  ListedFolderPtr f = std::move(queue_.back().folder);
  queue_.pop_back();
  return f;
}

void FolderLister::run() {
  while (!stopping()) {
    if (helpSplit(false)) continue;
    if (ListedFolderPtr f = pop(true)) runAhead(f);
  }
}

bool FolderLister::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

// Prepares a queued folder ahead of its walker, unless the walk no longer needs it. A fault is
// the folder's: its walker meets it in take().
void FolderLister::runAhead(const ListedFolderPtr& f) {
  if (token_.stop_requested() || f->walk_->ended.load()) return;
  int expected = ListedFolder::kQueued;
  if (!f->state_.compare_exchange_strong(expected, ListedFolder::kTaken)) return;  // its walker took it
  std::exception_ptr fault;
  try {
    prepare(f);
  } catch (...) {
    // Once walkable the folder is whole; only some of its sub-folders went unqueued, and their
    // walker prepares those itself.
    if (f->walkable_.load(std::memory_order_relaxed)) return;
    fault = std::current_exception();
  }
  // Published after the handler has let go of the exception, so the walker holds the only copy.
  if (!fault) return;
  f->fault_ = std::move(fault);
  markWalkable(*f);
}

// A prepared folder taken by its walker, or one it will never take, gives its share back.
void FolderLister::releaseAhead(size_t share) {
  const size_t before = ahead_.fetch_sub(share);
  if (before >= config_.maxAhead && before - share < config_.maxAhead) {
    std::lock_guard lock(mu_);
    if (idle_ > 0) cv_.notify_all();
  }
}

}  // namespace kelvaro::scanner
