#include "backend/scanner/duplicates.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "backend/base/timefmt.h"
#include "backend/platform/crypto.h"
#include "backend/platform/system.h"

namespace kelvaro::scanner {

namespace fs = platform::fs;

// ---- DeadlineToken ----------------------------------------------------------------------------

struct DeadlineToken::State {
  std::stop_token parent;
  Clock::time_point deadline = Clock::time_point::max();
  // When the parent was stopped (ticks of Clock), so a cancel after the deadline still reads
  // as the deadline and one before it as a cancel.
  std::atomic<Clock::rep> stoppedAt{std::numeric_limits<Clock::rep>::max()};
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

DeadlineToken::DeadlineToken() : state_(std::make_shared<State>()) {}

DeadlineToken::DeadlineToken(std::stop_token parent, Clock::time_point deadline) : state_(std::make_shared<State>()) {
  state_->parent = parent;
  state_->deadline = deadline;
  State* s = state_.get();
  if (parent.stop_possible())
    s->onStop.emplace(std::move(parent),
                      std::function<void()>([s] { s->stoppedAt.store(Clock::now().time_since_epoch().count()); }));
}

bool DeadlineToken::ended() const { return state_->parent.stop_requested() || Clock::now() >= state_->deadline; }

base::Error DeadlineToken::error() const {
  const Clock::rep stopped = state_->stoppedAt.load();
  const Clock::rep deadline = state_->deadline.time_since_epoch().count();
  if (stopped < deadline) return base::canceledError();
  if (Clock::now() >= state_->deadline) return base::deadlineExceededError();
  return base::canceledError();
}

namespace {

// ---- Pooled read buffers ----------------------------------------------------------------------

// Buffers handed out and taken back, so hashing allocates nothing per file.
class BufferPool {
 public:
  explicit BufferPool(size_t size) : size_(size) {}

  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<uint8_t[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    ~Lease() { pool_.put(std::move(buf_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    uint8_t* data() const { return buf_.get(); }

   private:
    BufferPool& pool_;
    std::unique_ptr<uint8_t[]> buf_;
  };

  Lease take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(b));
      }
    }
    return Lease(*this, std::make_unique_for_overwrite<uint8_t[]>(size_));
  }

 private:
  void put(std::unique_ptr<uint8_t[]> b) {
    if (!b) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

  static constexpr size_t kKeep = 64;  // more than the tasks that ever run at once
  const size_t size_;
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

BufferPool& sampleBuffers() {
  static BufferPool pool(kReadBufferSize);
  return pool;
}

// Whole-content comparison streams larger pieces: fewer reads per byte compared.
constexpr size_t kCompareChunk = 256 * 1024;
constexpr size_t kCompareOpenFiles = 64;
BufferPool& compareBuffers() {
  static BufferPool pool(kCompareChunk);
  return pool;
}

// ---- Worker threads ---------------------------------------------------------------------------

// Runs body on up to n threads at once and returns when every one has ended. Without any
// thread to be had, the caller runs it alone.
void runOnThreads(size_t n, const std::function<void()>& body) {
  std::vector<std::thread> threads;
  try {
    for (size_t i = 0; i < n; ++i) threads.emplace_back(body);
  } catch (const std::system_error&) {
    if (threads.empty()) body();
  }
  for (auto& t : threads) t.join();
}

// Up to kSampleWindow bytes from offset into buf, then into the digest. A read error ends the
// read and what was read counts. Returns the bytes fed.
size_t feedWindow(fs::ReadOnlyFile& f, uint64_t offset, uint8_t* buf, platform::crypto::Md5& md5) {
  size_t got = 0;
  while (got < kSampleWindow) {
    auto r = f.readAt(offset + got, buf + got, kSampleWindow - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  md5.update(buf, got);
  return got;
}

}  // namespace

// ---- Hashing and comparing --------------------------------------------------------------------

namespace {

// The sample hash of an open file. sizeAtOpen, when the open already learnt it, spares asking
// again and lets a small file be read whole at once.
std::string sampleHash(fs::ReadOnlyFile& f, std::optional<uint64_t> sizeAtOpen) {
  auto lease = sampleBuffers().take();
  uint8_t* buf = lease.data();
  platform::crypto::Md5 md5;
  uint64_t pos = 0;
  std::optional<uint64_t> size = sizeAtOpen;
  if (!(size && *size <= static_cast<uint64_t>(kSampleWholeLimit))) {
    pos = feedWindow(f, 0, buf, md5);
    if (!size) {
      auto asked = f.size();
      if (asked) size = *asked;
    }
  }
  if (size) {
    const uint64_t n = *size;
    if (n > static_cast<uint64_t>(kSampleWholeLimit)) {
      feedWindow(f, n / 2, buf, md5);
      feedWindow(f, n - kSampleWindow, buf, md5);
    } else {
      // The rest of a small file, so the digest covers all of it.
      while (pos < n) {
        auto r = f.readAt(pos, buf, kReadBufferSize);
        if (!r || *r == 0) break;
        md5.update(buf, *r);
        pos += *r;
      }
    }
  }
  const auto digest = md5.finish();
  return platform::crypto::hexEncode(digest.data(), digest.size());
}

}  // namespace

base::Result<std::string> fileSampleMD5(const std::string& path) {
  auto f = fs::ReadOnlyFile::open(path);
  if (!f) return std::unexpected(f.error());
  return sampleHash(*f, std::nullopt);
}

std::vector<bool> sameContentMany(const std::string& first, const std::vector<std::string>& others,
                                  const DeadlineToken& token) {
  std::vector<bool> same(others.size(), false);
  auto ref = fs::ReadOnlyFile::open(first);
  if (!ref) return same;
  auto refSize = ref->size();
  if (!refSize) return same;
  auto refBuf = compareBuffers().take();
  auto otherBuf = compareBuffers().take();
  // A bounded number of files open at once; a long list is taken in turns.
  for (size_t from = 0; from < others.size(); from += kCompareOpenFiles) {
    const size_t to = std::min(others.size(), from + kCompareOpenFiles);
    std::vector<std::pair<size_t, fs::ReadOnlyFile>> alive;
    for (size_t i = from; i < to; ++i) {
      auto f = fs::ReadOnlyFile::open(others[i]);
      if (!f) continue;
      auto size = f->size();
      if (size && *size == *refSize) alive.emplace_back(i, std::move(*f));
    }
    for (uint64_t off = 0; !alive.empty(); off += kCompareChunk) {
      if (token.ended()) return std::vector<bool>(others.size(), false);
      auto got = ref->readFullAt(off, refBuf.data(), kCompareChunk);
      if (!got) return std::vector<bool>(others.size(), false);
      std::erase_if(alive, [&](auto& entry) {
        auto n = entry.second.readFullAt(off, otherBuf.data(), kCompareChunk);
        return !n || *n != *got || std::memcmp(refBuf.data(), otherBuf.data(), *got) != 0;
      });
      if (*got < kCompareChunk) break;  // the end of the first file, and of every file still equal
    }
    for (const auto& entry : alive) same[entry.first] = true;
  }
  return same;
}

// ---- FindDuplicates ---------------------------------------------------------------------------

namespace {

// Whether the opened file is the one the scan listed: the same size, the same modification
// second and, where the scan learnt it, the same volume and file id.
bool stillAsListed(const ScannedFile& listed, const fs::FileIdentity& id) {
  if (static_cast<int64_t>(id.size) != listed.Size) return false;
  if (listed.FileID != 0 && (id.volume != listed.Volume || id.fileId != listed.FileID)) return false;
  return listed.ModTime.empty() || base::formatRFC3339Local(id.modTime) == listed.ModTime;
}

struct Hashed {
  size_t index;  // into the candidates
  fs::FileIdentity id;
};

// The files of one size and, once hashed, their sample hashes.
struct Bucket {
  int64_t size = 0;
  std::vector<size_t> files;  // candidates of this size, in input order
  std::mutex mu;              // guards byHash
  std::unordered_map<std::string, std::vector<Hashed>> byHash;
};

// Files of one size and one sample hash, one per distinct file, and what the comparison of
// their whole content made of them.
struct Candidate {
  int64_t size = 0;
  std::string hash;
  std::vector<size_t> members;
  bool needsCompare = false;
  std::vector<std::vector<size_t>> classes;  // equal content, filled by the comparison
};

class Finder {
 public:
  Finder(const DeadlineToken& token, const std::vector<ScannedFile>& files,
         const std::function<void(const DupProgress&)>& onProgress, const DupHooks& hooks)
      : token_(token), files_(files), onProgress_(onProgress), hooks_(hooks) {}

  base::Result<std::vector<DupGroup>> run() {
    std::unordered_map<int64_t, size_t> bySize;
    std::vector<std::unique_ptr<Bucket>> all;
    for (size_t i = 0; i < files_.size(); ++i) {
      auto [it, added] = bySize.try_emplace(files_[i].Size, all.size());
      if (added) {
        all.push_back(std::make_unique<Bucket>());
        all.back()->size = files_[i].Size;
      }
      all[it->second]->files.push_back(i);
    }
    for (auto& b : all)
      if (b->files.size() >= 2) {
        total_ += static_cast<int64_t>(b->files.size());
        buckets_.push_back(std::move(b));
      }
    all.clear();

    if (onProgress_) onProgress_(DupProgress{"hash", 0, total_});
    if (total_ == 0) return std::vector<DupGroup>{};

    const int slots = 2 * std::max(1, platform::system::logicalProcessorCount());
    hashAll(slots);
    if (token_.ended()) return std::unexpected(token_.error());

    std::vector<Candidate> candidates = collect();
    // The deadline passing while contents are compared keeps what is confirmed: the groups that
    // needed no comparison and the classes compared to their end. A cancel discards everything.
    if (compareAll(candidates, slots) && token_.ended() && !token_.error().isDeadlineExceeded())
      return std::unexpected(token_.error());
    return assemble(candidates);
  }

 private:
  // The work list holds every file of every bucket, bucket after bucket, each bucket's files in
  // list order. Each of the `slots` workers takes the next file, looks at the token, and hashes
  // it: at most `slots` files are hashed at once, and so at most `slots` buckets are in flight.
  // No hand-over between threads per file: on a warm cache that would cost more than the hash.
  void hashAll(int slots) {
    std::vector<std::pair<Bucket*, size_t>> work;
    work.reserve(static_cast<size_t>(total_));
    for (auto& b : buckets_) {
      try {
        if (hooks_.inBucket) hooks_.inBucket();
        for (size_t index : b->files) work.emplace_back(b.get(), index);
      } catch (...) {
        debugLogf("FindDuplicates: panic while hashing bucket: %s", base::faultText(std::current_exception()).c_str());
      }
    }
    std::atomic<size_t> next{0};
    runOnThreads(std::min(static_cast<size_t>(slots), work.size()), [&] {
      for (;;) {
        if (token_.ended()) return;  // starts no more files; a started one is always finished
        const size_t k = next.fetch_add(1);
        if (k >= work.size()) return;
        hashTask(*work[k].first, work[k].second);
      }
    });
  }

  void hashTask(Bucket& b, size_t index) {
    const std::string& path = files_[index].Path;
    try {
      if (auto h = hashOne(files_[index])) {
        std::lock_guard lock(b.mu);
        b.byHash[h->first].push_back(Hashed{index, h->second});
      }
    } catch (...) {
      debugLogf("FindDuplicates: panic while hashing %s: %s", path.c_str(),
                base::faultText(std::current_exception()).c_str());
      return;
    }
    const int64_t d = done_.fetch_add(1) + 1;
    if (onProgress_ && (d % 128 == 0 || d == total_)) {
      try {
        onProgress_(DupProgress{"hash", d, total_});
      } catch (...) {
      }
    }
  }

  // The sample hash and identity of a file, or nothing when it cannot be opened or its data is
  // not on this machine (reading it would make its sync client download it).
  // A file that is no longer the one the scan listed (another file, size or time) is left out:
  // a group promises its members are the files the scan showed.
  std::optional<std::pair<std::string, fs::FileIdentity>> hashOne(const ScannedFile& listed) {
    const std::string& path = listed.Path;
    if (hooks_.identify) {
      auto id = hooks_.identify(path);
      if (!id || fs::dataNotLocal(id->attributes)) return std::nullopt;
      if (hooks_.beforeHash) hooks_.beforeHash(path);
      auto h = fileSampleMD5(path);
      if (!h) return std::nullopt;
      return std::pair{*h, *id};
    }
    auto local = fs::openLocalData(path);
    if (!local || !local->file) return std::nullopt;
    if (!stillAsListed(listed, local->id)) return std::nullopt;
    if (hooks_.beforeHash) hooks_.beforeHash(path);
    return std::pair{sampleHash(*local->file, local->id.size), local->id};
  }

  // Every (size, sample hash) reached by two or more distinct files. Names of one file (hard
  // links) count once: the first one hashed stands for the file.
  std::vector<Candidate> collect() {
    std::vector<Candidate> out;
    for (auto& b : buckets_) {
      for (auto& [hash, list] : b->byHash) {
        if (list.size() < 2) continue;
        Candidate c;
        c.size = b->size;
        c.hash = hash;
        std::vector<const fs::FileIdentity*> seen;
        for (const auto& h : list) {
          bool linked =
              std::any_of(seen.begin(), seen.end(), [&](const fs::FileIdentity* s) { return s->sameFile(h.id); });
          if (linked) continue;
          seen.push_back(&h.id);
          c.members.push_back(h.index);
        }
        if (c.members.size() < 2) continue;
        c.needsCompare = c.size > kSampleWholeLimit;
        out.push_back(std::move(c));
      }
    }
    return out;
  }

  // Splits the candidates whose sample covered only part of the files by their whole content.
  // A comparison reads two files at a time, so half as many workers run as hash slots exist.
  // Returns whether any comparison was due.
  bool compareAll(std::vector<Candidate>& candidates, int slots) {
    std::vector<Candidate*> work;
    for (auto& c : candidates)
      if (c.needsCompare) work.push_back(&c);
    if (work.empty()) return false;
    // The longest work first, so one large group does not start last and run alone.
    std::stable_sort(work.begin(), work.end(), [](const Candidate* a, const Candidate* b) {
      return a->size * static_cast<int64_t>(a->members.size()) > b->size * static_cast<int64_t>(b->members.size());
    });
    std::atomic<size_t> next{0};
    runOnThreads(std::min(static_cast<size_t>(std::max(1, slots / 2)), work.size()), [&] {
      for (;;) {
        if (token_.ended()) return;
        const size_t k = next.fetch_add(1);
        if (k >= work.size()) return;
        Candidate& c = *work[k];
        try {
          split(c);
        } catch (...) {
          c.classes.clear();
          debugLogf("FindDuplicates: panic while comparing %s: %s", files_[c.members.front()].Path.c_str(),
                    base::faultText(std::current_exception()).c_str());
        }
      }
    });
    return true;
  }

  // The first file of the list is read once, and every other one beside it, piece by piece;
  // those equal to the end form its class, the rest are split again the same way.
  void split(Candidate& c) {
    std::vector<size_t> pending = c.members;
    while (pending.size() >= 2) {
      if (token_.ended()) return;
      std::vector<size_t> equal, differ;
      std::vector<std::string> others;
      for (size_t i = 1; i < pending.size(); ++i) others.push_back(files_[pending[i]].Path);
      if (hooks_.beforeCompare) hooks_.beforeCompare(files_[pending[0]].Path);
      std::vector<bool> same = sameContentMany(files_[pending[0]].Path, others, token_);
      equal.push_back(pending[0]);
      for (size_t i = 1; i < pending.size(); ++i) (same[i - 1] ? equal : differ).push_back(pending[i]);
      c.classes.push_back(std::move(equal));
      pending = std::move(differ);
    }
  }

  std::vector<DupGroup> assemble(const std::vector<Candidate>& candidates) const {
    std::vector<DupGroup> groups;
    auto add = [&](const Candidate& c, const std::vector<size_t>& members) {
      if (members.size() < 2) return;
      DupGroup g;
      g.Hash = c.hash;
      g.Size = c.size;
      for (size_t i : members) g.Files.push_back(files_[i]);
      g.Waste = c.size * static_cast<int64_t>(members.size() - 1);
      groups.push_back(std::move(g));
    };
    for (const auto& c : candidates) {
      if (!c.needsCompare) {
        add(c, c.members);
        continue;
      }
      for (const auto& cls : c.classes) add(c, cls);
    }
    return groups;
  }

  const DeadlineToken& token_;
  const std::vector<ScannedFile>& files_;
  const std::function<void(const DupProgress&)>& onProgress_;
  const DupHooks& hooks_;
  std::vector<std::unique_ptr<Bucket>> buckets_;  // sizes with two or more files
  int64_t total_ = 0;                             // written before any task starts
  std::atomic<int64_t> done_{0};
};

}  // namespace

base::Result<std::vector<DupGroup>> FindDuplicates(const DeadlineToken& token, const std::vector<ScannedFile>& files,
                                                   const std::function<void(const DupProgress&)>& onProgress,
                                                   const DupHooks& hooks) {
  Finder finder(token, files, onProgress, hooks);
  return finder.run();
}

// ---- The duplicate pass of a category scan ----------------------------------------------------

std::vector<DupGroup> duplicatePass(const DuplicatePassContext& ctx) {
  const int64_t files = ctx.filesRecorded, bytes = ctx.bytesRecorded;
  ctx.setProgress("dupcheck", files, bytes, 90);
  std::vector<ScannedFile> candidates = ctx.cache.DuplicateCandidates(minSizeBytes(ctx.options));

  std::vector<DupGroup> groups;
  if (!candidates.empty()) {
    debugLogf("runScan: FindDuplicates on %d candidates", static_cast<int>(candidates.size()));
    DeadlineToken token(ctx.token, DeadlineToken::Clock::now() + kDuplicatePassTimeout);
    auto progress = [&](const DupProgress& p) {
      int percent = 90;
      if (p.Total > 0) percent = static_cast<int>(std::min<int64_t>(90 + p.Done * 9 / p.Total, 99));
      ctx.setProgress("dupcheck", files, bytes, percent);
    };
    auto found = FindDuplicates(token, candidates, progress);
    if (found)
      groups = std::move(*found);
    else
      debugLogf("runScan: FindDuplicates error: %s", found.error().text().c_str());
  }

  if (auto st = ctx.cache.RecordGroups(groups); !st)
    debugLogf("runScan: RecordGroups failed: %s", st.error().text().c_str());
  std::vector<ScannedFile> copies;
  for (auto& g : groups)
    for (size_t i = 1; i < g.Files.size(); ++i) {
      g.Files[i].Category = "duplicate";
      copies.push_back(g.Files[i]);
    }
  if (auto st = ctx.cache.MarkDuplicates(copies); !st)
    debugLogf("runScan: MarkDuplicates failed: %s", st.error().text().c_str());
  return groups;
}

}  // namespace kelvaro::scanner
