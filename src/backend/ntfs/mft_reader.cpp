#include "backend/ntfs/mft_reader.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "backend/base/big_array.h"
#include "backend/base/strings.h"
#include "backend/ntfs/format.h"

namespace kelvaro::ntfs {

using namespace format;

// Builds a Table from the parsed records; the reader's only way into Table's fields.
class TableBuilder {
 public:
  static base::BigVector<Node>& nodes(Table& t) { return t.nodes_; }
  static base::BigVector<char>& names(Table& t) { return t.names_; }
  static ReadStats& stats(Table& t) { return t.stats_; }
  static VolumeInfo& volume(Table& t) { return t.volume_; }
  static std::vector<std::pair<uint64_t, uint32_t>>& links(Table& t) { return t.links_; }
  static std::vector<uint32_t>& lostUnder(Table& t) { return t.lostUnder_; }
  static bool& lostAnywhere(Table& t) { return t.lostAnywhere_; }
};

namespace {

constexpr size_t kChunkBytes = 4 << 20;            // one sequential read of the file table
constexpr uint64_t kMaxAttributeList = 256 << 10;  // NTFS's own cap on a list: a longer one is damage
// Lists of many records may share clusters: what all lists together may cost is bounded apart
// from what each may.
constexpr uint64_t kMaxListBytes = 64 << 20;  // stored lists read in all, plus kListBytesPerRecord each
constexpr uint64_t kListBytesPerRecord = 64;
constexpr uint64_t kReserveRecords = 1 << 21;     // most records in use the bitmap is believed to say
constexpr size_t kBitmapPiece = 1 << 20;          // bytes of the table's bitmap read at once
constexpr uint32_t kStopEvery = 1 << 16;          // loop steps between looks at the stop token
constexpr size_t kMaxChainSteps = 4096;           // parents followed to place a lost record
constexpr size_t kMaxRereads = 4096;              // torn records read a second time, at most
constexpr uint64_t kMaxRecords = UINT32_MAX - 1;  // node and record indices are 32-bit
constexpr size_t kMaxMftExtensions = 4096;        // far beyond a real table's; bounds a damaged list

// Extension records start as Extension and end as Extension (claimed by their base) or Stray.
enum class State : uint8_t { Free, Damaged, Base, Extension, Stray };

// What the pass keeps of one record. Only records that are not free are kept, in the order of
// their numbers: a table claiming millions of slots that holds a few costs a few.
struct Raw {
  State state = State::Free;
  bool dir = false;
  bool hasData = false;  // the unnamed data stream's first piece was seen: size is known
  bool hasList = false;
  bool hasReparse = false;
  uint16_t seq = 0;
  uint16_t baseSeq = 0;  // extension records: the sequence their base must have
  uint32_t base = 0;     // extension records: the base record
  uint32_t attributes = 0;
  uint32_t reparseTag = 0;
  uint32_t nameReparseTag = 0;  // the tag a file name repeats, for when the reparse data is not in the record
  uint32_t rec = 0;             // its record number
  uint64_t size = 0;
  uint64_t allocated = 0;
  uint64_t nameSize = 0;  // size copy in a file name, for when the data stream was not found
  uint64_t nameAllocated = 0;
  int64_t modTime = 0;
};

struct RawName {
  uint32_t owner;  // slot of the record it was found in (an extension record until merged)
  uint8_t space;   // namespace
  uint16_t length;
  uint64_t parentRef;
  uint64_t offset;  // UTF-8 in the names arena
};

// An attribute list stored outside its record: read after the pass.
struct PendingList {
  uint32_t slot;  // of the base record
  uint64_t dataSize;
  std::vector<uint8_t> runs;
};

// Whether a UTF-16 name is one a folder listing could give.
bool nameIsSound(const uint8_t* p, size_t units, bool isRoot) {
  for (size_t i = 0; i < units; ++i) {
    const uint16_t u = le16(p + 2 * i);
    if (u == 0 || u == '/' || u == '\\') return false;
  }
  const bool dot = le16(p) == '.';
  if (units == 1 && dot) return isRoot;
  if (units == 2 && dot && le16(p + 2) == '.') return false;
  return true;
}

int64_t unixFromFiletime(uint64_t ft) { return static_cast<int64_t>(ft / 10000000) - 11644473600LL; }

// The file table's own data: where its pieces lie and how many records it holds.
struct MftLayout {
  std::vector<Run> runs;  // by VCN, contiguous from 0, none sparse
  uint64_t records = 0;
  // Its bitmap of records in use, for sizing the arrays up front (only a hint: a volume may lie).
  std::vector<uint8_t> bitmap;      // resident
  std::vector<uint8_t> bitmapRuns;  // or stored in clusters
  uint64_t bitmapSize = 0;
};

// Where each kept record lies among the kept ones (its slot). Through a table of every record
// number where the kept records are not too sparse for it, else by a search of the numbers.
class SlotIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // A table costs 4 bytes a record number: taken while it costs at most this many a kept record.
  static constexpr uint64_t kTableRatio = 8;

  template <class Slots>
  void build(const Slots& raw) {
    direct_.clear();
    sorted_.clear();
    if (raw.empty()) return;
    const uint64_t span = uint64_t{raw.back().rec} + 1;
    if (span <= kTableRatio * raw.size() + (1 << 16)) {
      direct_.assign(static_cast<size_t>(span), kNone);
      for (uint32_t s = 0; s < raw.size(); ++s) direct_[raw[s].rec] = s;
    } else {
      sorted_.reserve(raw.size());
      for (const auto& x : raw) sorted_.push_back(x.rec);
    }
  }
  uint32_t find(uint64_t record) const {
    if (!direct_.empty()) return record < direct_.size() ? direct_[static_cast<size_t>(record)] : kNone;
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), record);
    return it != sorted_.end() && *it == record ? static_cast<uint32_t>(it - sorted_.begin()) : kNone;
  }

 private:
  base::BigVector<uint32_t> direct_;
  base::BigVector<uint32_t> sorted_;
};

class Reader {
 public:
  Reader(Source& src, const ReadOptions& opt) : src_(src), opt_(opt) {}
  base::Result<Table> run();

 private:
  base::Error err(std::string_view what) const { return base::Error(src_.name() + ": " + std::string(what)); }
  base::Status readExact(uint64_t offset, uint8_t* buf, size_t n, const char* what);
  base::Result<MftLayout> mftLayout();
  base::Status readMftBytes(const MftLayout& m, uint64_t offset, uint8_t* buf, size_t n);
  uint64_t recordsInUseHint(const MftLayout& m);
  base::Status pass(const MftLayout& m);
  void makeRoom(size_t records);
  void parseRecord(uint32_t r, uint8_t* rec, uint32_t slot = SlotIndex::kNone);
  void parseList(uint64_t base, std::span<const uint8_t> list);
  base::Status readPendingLists();
  base::Status rereadTorn(const MftLayout& m);
  base::Status mergeExtensions();
  base::Result<Table> build();
  void placeLosses(Table& t, const base::BigVector<uint8_t>& seen);
  bool stopping() const { return opt_.stop.stop_requested(); }
  static base::Error canceled() { return base::canceledError(); }
  // The slot of a record named by a reference or number; kNone when the table keeps none.
  uint32_t slotOf(uint64_t record) const { return index_.find(record); }

  Source& src_;
  const ReadOptions& opt_;
  BootSector boot_;
  uint64_t records_ = 0;      // slots the file table holds
  uint64_t inUseHint_ = 0;    // records in use, as the table's bitmap says
  base::BigVector<Raw> raw_;  // the records read that are not free, by number
  SlotIndex index_;           // built once the pass is over
  base::BigVector<RawName> rawNames_;
  base::BigVector<char> arena_;
  std::vector<std::pair<uint64_t, uint64_t>> listed_;  // (base, extension reference) from attribute lists
  std::vector<PendingList> pendingLists_;
  std::vector<uint32_t> torn_;  // slots of records whose fix-ups failed
  std::string overLimit_;       // set when the lists exceed what a table of this size may hold
  ReadStats stats_;
};

base::Status Reader::readExact(uint64_t offset, uint8_t* buf, size_t n, const char* what) {
  auto got = src_.readAt(offset, buf, n);
  if (!got) return std::unexpected(base::wrap(base::strf("read %s", what), got.error()));
  if (*got != n)
    return std::unexpected(err(base::strf("%s at byte %llu lies past the end of the data (truncated image?)", what,
                                          static_cast<unsigned long long>(offset))));
  return {};
}

// Record 0 describes the file table itself. Its data may continue in extension records (a
// heavily fragmented table), found through its attribute list and read from the part already
// known.
base::Result<MftLayout> Reader::mftLayout() {
  const uint64_t cs = boot_.clusterSize;
  std::vector<uint8_t> rec(boot_.recordSize);
  if (auto s = readExact(boot_.mftCluster * cs, rec.data(), rec.size(), "file table record 0"); !s)
    return std::unexpected(s.error());
  auto bad = [&](std::string_view why) { return std::unexpected(err("file table record 0: " + std::string(why))); };
  if (auto s = applyFixups(rec); !s) return bad(s.error().text());
  auto h = parseRecordHeader(rec);
  if (!h) return bad(h.error().text());
  if (!(h->flags & kRecordInUse)) return bad("not in use");

  MftLayout m;
  uint64_t dataSize = 0, initSize = 0;
  bool first = false;
  std::vector<uint8_t> list;
  std::vector<uint8_t> listRuns;
  uint64_t listSize = 0;
  auto collect = [&](std::span<const uint8_t> r, const RecordHeader& rh, bool isBase) -> base::Status {
    AttributeWalker w(r, rh);
    Attribute a;
    while (w.next(a)) {
      if (a.type == kTypeAttributeList && isBase) {
        if (a.nonResident) {
          listRuns.assign(a.runs.begin(), a.runs.end());
          listSize = a.dataSize;
        } else {
          list.assign(a.value.begin(), a.value.end());
        }
      }
      if (a.type == kTypeBitmap && a.nameUnits == 0 && isBase) {
        if (a.nonResident) {
          m.bitmapRuns.assign(a.runs.begin(), a.runs.end());
          m.bitmapSize = a.dataSize;
        } else {
          m.bitmap.assign(a.value.begin(), a.value.end());
        }
      }
      if (a.type != kTypeData || a.nameUnits != 0) continue;
      if (!a.nonResident) return std::unexpected(base::Error("data is resident"));
      auto runs = decodeRuns(a.runs, a.lowestVcn, boot_.totalClusters);
      if (!runs) return std::unexpected(runs.error());
      m.runs.insert(m.runs.end(), runs->begin(), runs->end());
      if (a.lowestVcn == 0) {
        first = true;
        dataSize = a.dataSize;
        initSize = a.initializedSize;
      }
    }
    if (w.failed()) return std::unexpected(base::Error("attributes malformed"));
    return {};
  };
  if (auto s = collect(rec, *h, true); !s) return bad(s.error().text());

  auto byVcn = [](const Run& a, const Run& b) { return a.vcn < b.vcn; };
  // Where the record's attribute list names extension records holding more of the data, read
  // them through the runs known so far.
  if (!listRuns.empty()) {
    if (listSize > kMaxAttributeList) return bad("attribute list too large");
    std::sort(m.runs.begin(), m.runs.end(), byVcn);
    auto lr = decodeRuns(listRuns, 0, boot_.totalClusters);
    if (!lr) return bad("attribute list: " + lr.error().text());
    list.assign(listSize, 0);
    uint64_t done = 0;
    for (const Run& r : *lr) {
      if (done >= listSize) break;
      const uint64_t take = std::min<uint64_t>(r.length * cs, listSize - done);
      if (r.lcn == Run::kSparse) return bad("attribute list is sparse");
      if (auto s = readExact(r.lcn * cs, list.data() + done, take, "file table attribute list"); !s)
        return std::unexpected(s.error());
      done += take;
    }
    if (done < listSize) return bad("attribute list shorter than its size");
  }
  if (!list.empty()) {
    std::vector<uint64_t> extensions;
    for (size_t pos = 0; pos + 0x1A <= list.size();) {
      const uint8_t* e = list.data() + pos;
      const size_t len = le16(e + 4);
      if (len < 0x1A || len > list.size() - pos) break;
      const uint64_t ref = le64(e + 0x10);
      if (le32(e) == kTypeData && e[6] == 0 && refRecord(ref) != 0) extensions.push_back(ref);
      pos += len;
    }
    std::sort(extensions.begin(), extensions.end());
    extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
    if (extensions.size() > kMaxMftExtensions) return bad("attribute list names too many records");
    std::sort(m.runs.begin(), m.runs.end(), byVcn);
    for (uint64_t ref : extensions) {
      if (stopping()) return std::unexpected(canceled());
      MftLayout known;
      known.runs = m.runs;
      std::vector<uint8_t> ext(boot_.recordSize);
      const uint64_t at = refRecord(ref) * boot_.recordSize;
      if (auto s = readMftBytes(known, at, ext.data(), ext.size()); !s) return bad("extension: " + s.error().text());
      if (auto s = applyFixups(ext); !s) return bad("extension: " + s.error().text());
      auto eh = parseRecordHeader(ext);
      if (!eh) return bad("extension: " + eh.error().text());
      if (!(eh->flags & kRecordInUse) || eh->sequence != refSequence(ref) || refRecord(eh->baseRef) != 0)
        return bad("extension does not belong to it");
      if (auto s = collect(ext, *eh, false); !s) return bad("extension: " + s.error().text());
      std::sort(m.runs.begin(), m.runs.end(), byVcn);
    }
  }
  if (!first) return bad("no data stream");
  std::sort(m.runs.begin(), m.runs.end(), byVcn);
  uint64_t vcn = 0;
  for (const Run& r : m.runs) {
    if (r.vcn != vcn) return bad("runs overlap or leave a gap");
    if (r.lcn == Run::kSparse) return bad("runs are sparse");
    vcn += r.length;
  }
  // Runs may each lie inside the volume and still add up to more than it holds.
  if (vcn > boot_.totalClusters) return bad("runs add up to more than the volume");
  // Records past the initialized size were never written.
  const uint64_t used = std::min(dataSize, initSize);
  if (used > vcn * cs) return bad("runs cover less than its size");
  m.records = used / boot_.recordSize;
  if (m.records > kMaxRecords) return bad("too many records");
  if (m.records <= kRecordRoot) return bad("too few records");
  return m;
}

base::Status Reader::readMftBytes(const MftLayout& m, uint64_t offset, uint8_t* buf, size_t n) {
  const uint64_t cs = boot_.clusterSize;
  // Runs are few; find the first one that holds offset, then read on through the next ones.
  auto it =
      std::upper_bound(m.runs.begin(), m.runs.end(), offset / cs, [](uint64_t v, const Run& r) { return v < r.vcn; });
  if (it == m.runs.begin()) return std::unexpected(err("file table offset before its first run"));
  --it;
  while (n > 0) {
    if (it == m.runs.end()) return std::unexpected(err("file table read past its runs"));
    const uint64_t runStart = it->vcn * cs, runEnd = (it->vcn + it->length) * cs;
    if (offset >= runEnd) {
      ++it;
      continue;
    }
    if (offset < runStart) return std::unexpected(err("file table runs leave a gap"));
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, runEnd - offset));
    if (auto s = readExact(it->lcn * cs + (offset - runStart), buf, take, "file table"); !s) return s;
    buf += take;
    offset += take;
    n -= take;
  }
  return {};
}

// A reader thread fills chunks of the file table while the caller's thread parses the previous
// ones: the device and the parser work at the same time.
class ReadAhead {
 public:
  static constexpr size_t kSlots = 3;
  // fill(k, buffer) reads chunk k into a buffer of chunkBytes. The buffers are not cleared first:
  // every byte the parser looks at is read into them.
  ReadAhead(size_t chunks, size_t chunkBytes, std::function<base::Status(size_t, uint8_t*)> fill)
      : fill_(std::move(fill)), chunks_(chunks), results_(kSlots) {
    for (auto& b : buffers_) b = std::make_unique_for_overwrite<uint8_t[]>(chunkBytes);
    thread_ = std::thread([this] { produce(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Waits for chunk k and gives its buffer; done(k) hands the slot back.
  base::Result<uint8_t*> take(size_t k) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return produced_ > k; });
    const size_t slot = k % kSlots;
    if (!results_[slot]) return std::unexpected(results_[slot].error());
    return buffers_[slot].get();
  }
  void done() {
    {
      std::lock_guard lk(mu_);
      ++consumed_;
    }
    cv_.notify_all();
  }

 private:
  void produce() {
    for (size_t k = 0; k < chunks_; ++k) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return quit_ || produced_ - consumed_ < kSlots; });
        if (quit_) return;
      }
      // The slot is ours alone until produced_ passes k: the parser has handed it back.
      base::Status s;
      try {
        s = fill_(k, buffers_[k % kSlots].get());
      } catch (const std::exception& e) {  // nothing may leave this thread
        s = base::fail(std::string("read ahead: ") + e.what());
      }
      {
        std::lock_guard lk(mu_);
        results_[k % kSlots] = s;
        ++produced_;
      }
      cv_.notify_all();
      if (!s) return;
    }
  }

  std::function<base::Status(size_t, uint8_t*)> fill_;
  const size_t chunks_;
  std::mutex mu_;  // guards produced_, consumed_, quit_, results_
  std::condition_variable cv_;
  size_t produced_ = 0;
  size_t consumed_ = 0;
  bool quit_ = false;
  std::vector<base::Status> results_;
  std::unique_ptr<uint8_t[]> buffers_[kSlots];  // slot k % kSlots: the producer's until produced, then the parser's
  std::thread thread_;
};

// The records the table's bitmap marks in use (at most kReserveRecords), or 0 when it cannot be
// read. Only bounds how far the arrays grow at once: what is kept is what the pass finds.
uint64_t Reader::recordsInUseHint(const MftLayout& m) {
  const uint64_t bytes = (m.records + 7) / 8;
  uint64_t count = 0;
  auto countIn = [&](std::span<const uint8_t> b, uint64_t firstRecord) {
    for (size_t i = 0; i < b.size(); ++i) {
      uint8_t v = b[i];
      const uint64_t r = firstRecord + 8 * i;
      if (r + 8 > m.records) v &= static_cast<uint8_t>((1u << (m.records - r)) - 1);
      count += static_cast<uint64_t>(std::popcount(v));
    }
  };
  if (!m.bitmap.empty()) {
    countIn(std::span(m.bitmap).first(static_cast<size_t>(std::min<uint64_t>(m.bitmap.size(), bytes))), 0);
    return std::min(count, kReserveRecords);
  }
  if (m.bitmapRuns.empty()) return 0;
  auto runs = decodeRuns(m.bitmapRuns, 0, boot_.totalClusters);
  if (!runs) return 0;
  const uint64_t cs = boot_.clusterSize;
  const uint64_t want = std::min(bytes, m.bitmapSize);
  std::vector<uint8_t> piece;
  uint64_t done = 0;
  for (const Run& r : *runs) {
    for (uint64_t at = 0; at < r.length * cs && done < want && count < kReserveRecords;) {
      if (stopping() || r.lcn == Run::kSparse) return 0;
      const size_t take = static_cast<size_t>(std::min<uint64_t>({kBitmapPiece, r.length * cs - at, want - done}));
      piece.resize(take);
      if (!readExact(r.lcn * cs + at, piece.data(), take, "file table bitmap")) return 0;
      countIn(piece, done * 8);
      at += take;
      done += take;
    }
  }
  return std::min(count, kReserveRecords);
}

base::Status Reader::pass(const MftLayout& m) {
  const size_t rs = boot_.recordSize;
  const size_t perChunk = kChunkBytes / rs;
  const size_t chunks = static_cast<size_t>((m.records + perChunk - 1) / perChunk);
  records_ = m.records;
  inUseHint_ = std::min(recordsInUseHint(m), m.records);
  raw_.clear();
  stats_.records = m.records;
  auto recordsIn = [&](size_t k) {
    return static_cast<size_t>(std::min<uint64_t>(perChunk, m.records - k * perChunk));
  };
  ReadAhead ahead(chunks, perChunk * rs, [&](size_t k, uint8_t* buf) -> base::Status {
    return readMftBytes(m, static_cast<uint64_t>(k) * perChunk * rs, buf, recordsIn(k) * rs);
  });
  for (size_t k = 0; k < chunks; ++k) {
    if (stopping()) return std::unexpected(canceled());
    auto buf = ahead.take(k);
    if (!buf) return std::unexpected(buf.error());
    const size_t n = recordsIn(k);
    const uint64_t first = static_cast<uint64_t>(k) * perChunk;
    makeRoom(n);
    for (size_t i = 0; i < n; ++i) parseRecord(static_cast<uint32_t>(first + i), *buf + i * rs);
    ahead.done();
    if (!overLimit_.empty()) return std::unexpected(err(overLimit_));
    if (opt_.progress) opt_.progress(first + n, m.records);
  }
  return {};
}

// Room for every record of the next piece, should all of them be kept. The arrays grow by
// doubling with the records kept, never ahead of them: a volume may claim what it likes, in its
// table's size and in its bitmap alike. The bitmap's count of records in use only keeps the
// last doubling from overshooting an honest volume (most records carry one name of some twenty
// bytes).
void Reader::makeRoom(size_t records) {
  const size_t need = raw_.size() + records;
  if (need <= raw_.capacity()) return;
  const size_t room =
      std::max(need, std::min(2 * raw_.capacity(), static_cast<size_t>(std::max<uint64_t>(inUseHint_, need))));
  raw_.reserve(room);
  rawNames_.reserve(room + room / 8);
  arena_.reserve(room * 24);
  stats_.room = room;
}

// Parses record r into a new slot, or into its own slot when read a second time.
void Reader::parseRecord(uint32_t r, uint8_t* p, uint32_t slot) {
  const size_t rs = boot_.recordSize;
  // Free records are not kept: a table of zeros costs no memory.
  const bool signed_ = std::memcmp(p, "FILE", 4) == 0;
  if ((!signed_ && le32(p) == 0) || (signed_ && !(le16(p + 0x16) & kRecordInUse))) {
    if (slot != SlotIndex::kNone) raw_[slot] = Raw{.rec = r};
    return;
  }
  if (slot == SlotIndex::kNone) {
    slot = static_cast<uint32_t>(raw_.size());
    raw_.emplace_back();
  }
  Raw& out = raw_[slot];
  out = Raw{.rec = r};
  if (!signed_) {
    // A slot never written is zeros; anything else without the signature is damage.
    out.state = State::Damaged;
    ++stats_.damaged;
    return;
  }
  ++stats_.inUse;
  std::span<uint8_t> rec(p, rs);
  auto damaged = [&] {
    out = Raw{.rec = r};
    out.state = State::Damaged;
    ++stats_.damaged;
  };
  if (!applyFixups(rec)) {
    damaged();
    torn_.push_back(slot);
    return;
  }
  auto h = parseRecordHeader(rec);
  if (!h) return damaged();
  // Since Windows XP a record names its own number: one found elsewhere is misplaced.
  if (le16(p + 4) >= 0x30 && le32(p + 0x2C) != r) return damaged();
  out.seq = h->sequence;
  out.dir = (h->flags & kRecordIsDirectory) != 0;
  const uint64_t baseRec = refRecord(h->baseRef);
  if (baseRec != 0) {
    if (baseRec >= records_) return damaged();
    out.state = State::Extension;
    out.base = static_cast<uint32_t>(baseRec);
    out.baseSeq = refSequence(h->baseRef);
  } else {
    out.state = State::Base;
  }
  const size_t namesBefore = rawNames_.size();
  const size_t arenaBefore = arena_.size();
  const size_t listedBefore = listed_.size();
  const size_t pendingBefore = pendingLists_.size();
  bool bad = false;  // a name or list no real volume holds
  AttributeWalker w(rec, *h);
  Attribute a;
  while (w.next(a)) {
    switch (a.type) {
      case kTypeStandardInformation:
        if (!a.nonResident && a.value.size() >= 0x24) {
          out.modTime = unixFromFiletime(le64(a.value.data() + 0x08));
          // Folder and index bits come from the record; the rest are the Windows attributes.
          out.attributes = le32(a.value.data() + 0x20) & 0x00FFFFFFu & ~kFileAttributeDirectory;
        }
        break;
      case kTypeFileName: {
        if (a.nonResident || a.value.size() < 0x42) break;
        const uint8_t* v = a.value.data();
        const size_t units = v[0x40];
        if (0x42 + 2 * units > a.value.size() || units == 0) break;
        // A listing never gives a name holding a separator or NUL, nor "." or ".." (the root's
        // own name "." aside): such a name would step out of its folder once joined to a path.
        if (!nameIsSound(v + 0x42, units, r == kRecordRoot)) {
          bad = true;
          break;
        }
        RawName n{};
        n.owner = slot;
        n.space = v[0x41];
        n.parentRef = le64(v);
        n.offset = arena_.size();
        arena_.resize(n.offset + kMaxUtf8PerUnit * units);
        n.length = static_cast<uint16_t>(encodeName(v + 0x42, units, arena_.data() + n.offset));
        arena_.resize(n.offset + n.length);
        rawNames_.push_back(n);
        out.nameAllocated = le64(v + 0x28);
        out.nameSize = le64(v + 0x30);
        if (le32(v + 0x38) & kFileAttributeReparsePoint) out.nameReparseTag = le32(v + 0x3C);
        break;
      }
      case kTypeData:
        if (a.nameUnits != 0) break;  // a named stream: not what a listing reports
        if (!a.nonResident) {
          out.hasData = true;
          out.size = a.value.size();
          out.allocated = 0;  // kept inside the record
        } else if (a.lowestVcn == 0) {
          out.hasData = true;
          out.size = a.dataSize;
          out.allocated = (a.flags & (kAttrFlagCompressed | kAttrFlagSparse)) ? a.compressedSize : a.allocatedSize;
        }
        break;
      case kTypeReparsePoint:
        out.hasReparse = true;
        if (!a.nonResident && a.value.size() >= 4) out.reparseTag = le32(a.value.data());
        break;
      case kTypeAttributeList:
        out.hasList = true;
        if (!a.nonResident) {
          parseList(r, a.value);
        } else if (a.dataSize <= kMaxAttributeList) {
          pendingLists_.push_back({slot, a.dataSize, std::vector<uint8_t>(a.runs.begin(), a.runs.end())});
        } else {
          bad = true;
        }
        break;
      default: break;
    }
  }
  if (w.failed() || bad) {
    // Drop everything this record contributed.
    rawNames_.resize(namesBefore);
    arena_.resize(arenaBefore);
    listed_.resize(listedBefore);
    pendingLists_.resize(pendingBefore);
    return damaged();
  }
  if (out.hasReparse) out.attributes |= kFileAttributeReparsePoint;
  // Reparse data too large for the record lies in clusters; the file name still names the tag.
  if (out.hasReparse && out.reparseTag == 0) out.reparseTag = out.nameReparseTag;
  if (out.dir) out.attributes |= kFileAttributeDirectory;
}

void Reader::parseList(uint64_t base, std::span<const uint8_t> list) {
  const size_t before = listed_.size();
  for (size_t pos = 0; pos + 0x1A <= list.size();) {
    const uint8_t* e = list.data() + pos;
    const size_t len = le16(e + 4);
    if (len < 0x1A || len > list.size() - pos) break;
    const uint64_t ref = le64(e + 0x10);
    // Consecutive entries of one attribute name the same record: kept once.
    if (refRecord(ref) != base && (listed_.size() == before || listed_.back().second != ref))
      listed_.emplace_back(base, ref);
    pos += len;
  }
  // Each extension record belongs to one base: lists that name more records than the table
  // holds are lists of many bases pointing at the same entries.
  std::sort(listed_.begin() + static_cast<ptrdiff_t>(before), listed_.end());
  listed_.erase(std::unique(listed_.begin() + static_cast<ptrdiff_t>(before), listed_.end()), listed_.end());
  if (listed_.size() > records_ && overLimit_.empty())
    overLimit_ = "attribute lists name more extension records than the file table holds";
}

// Lists too long for their record: read each from its clusters (rare, and small).
base::Status Reader::readPendingLists() {
  const uint64_t cs = boot_.clusterSize;
  // By the records kept, not the records claimed.
  const uint64_t budget = kMaxListBytes + raw_.size() * kListBytesPerRecord;
  uint64_t spent = 0;
  for (auto& p : pendingLists_) {
    if (stopping()) return std::unexpected(canceled());
    if (!overLimit_.empty()) return std::unexpected(err(overLimit_));
    if (raw_[p.slot].state != State::Base) continue;
    if ((spent += p.dataSize) > budget)
      return std::unexpected(err("attribute lists stored outside their records add up to more than a volume holds"));
    auto runs = decodeRuns(p.runs, 0, boot_.totalClusters);
    if (!runs) continue;  // its extensions stay unclaimed and are counted as stray
    std::vector<uint8_t> list(p.dataSize);
    uint64_t done = 0;
    bool ok = true;
    for (const Run& r : *runs) {
      if (done >= p.dataSize) break;
      const uint64_t take = std::min<uint64_t>(r.length * cs, p.dataSize - done);
      if (r.lcn == Run::kSparse || !readExact(r.lcn * cs, list.data() + done, take, "attribute list")) {
        ok = false;
        break;
      }
      done += take;
    }
    if (ok && done == p.dataSize) parseList(raw_[p.slot].rec, list);
  }
  pendingLists_.clear();
  if (!overLimit_.empty()) return std::unexpected(err(overLimit_));
  return {};
}

// A live volume changes while it is read: a record caught half-written fails its fix-ups. Read
// each such record once more on its own.
base::Status Reader::rereadTorn(const MftLayout& m) {
  if (torn_.empty() || torn_.size() > kMaxRereads) return {};
  const std::vector<uint32_t> torn = std::move(torn_);
  torn_.clear();
  std::vector<uint8_t> rec(boot_.recordSize);
  for (uint32_t slot : torn) {
    if (stopping()) return std::unexpected(canceled());
    const uint32_t r = raw_[slot].rec;
    if (!readMftBytes(m, static_cast<uint64_t>(r) * rec.size(), rec.data(), rec.size())) continue;
    // Rewind this record's counts; parseRecord counts it afresh.
    --stats_.damaged;
    --stats_.inUse;
    parseRecord(r, rec.data(), slot);
  }
  if (!overLimit_.empty()) return std::unexpected(err(overLimit_));
  return {};
}

// Extension records hold attributes of a base record that did not fit in it. One belongs to its
// base only when the base is in use with the sequence it names and the base's attribute list
// names it back: a leftover extension of a freed or reused record is ignored.
base::Status Reader::mergeExtensions() {
  std::sort(listed_.begin(), listed_.end());
  for (uint32_t e = 0; e < raw_.size(); ++e) {
    if (e % kStopEvery == 0 && stopping()) return std::unexpected(canceled());
    Raw& x = raw_[e];
    if (x.state != State::Extension) continue;
    const uint32_t bs = slotOf(x.base);
    if (bs == SlotIndex::kNone) {  // a free record: nothing claims it
      x.state = State::Stray;
      ++stats_.strayExtensions;
      continue;
    }
    Raw& b = raw_[bs];
    const uint64_t ref = static_cast<uint64_t>(x.rec) | (static_cast<uint64_t>(x.seq) << 48);
    const bool claimed = b.state == State::Base && b.seq == x.baseSeq && b.hasList &&
                         std::binary_search(listed_.begin(), listed_.end(), std::make_pair(uint64_t{x.base}, ref));
    if (!claimed) {
      x.state = State::Stray;
      ++stats_.strayExtensions;
      continue;
    }
    ++stats_.extensions;
    if (x.hasData) {
      b.hasData = true;
      b.size = x.size;
      b.allocated = x.allocated;
    }
    if (x.hasReparse) {
      b.hasReparse = true;
      b.attributes |= kFileAttributeReparsePoint;
      b.reparseTag = x.reparseTag ? x.reparseTag : b.nameReparseTag;
    }
  }
  // Names move to the record they describe; names of unclaimed extensions are dropped.
  for (RawName& n : rawNames_) {
    const Raw& o = raw_[n.owner];
    if (o.state == State::Extension)
      n.owner = slotOf(o.base);
    else if (o.state != State::Base)
      n.owner = UINT32_MAX;
  }
  return {};
}

base::Result<Table> Reader::build() {
  Table t;
  auto& nodes = TableBuilder::nodes(t);
  const uint32_t count = static_cast<uint32_t>(raw_.size());

  // A DOS name only aliases a Win32 name of the same record; it counts only where the record
  // has no other name.
  base::BigVector<uint16_t> otherNames(count, 0);
  for (const RawName& n : rawNames_)
    if (n.owner != UINT32_MAX && n.space != kNameDos && otherNames[n.owner] < UINT16_MAX) ++otherNames[n.owner];

  // Children of each folder, by name index (counting sort on the parent record).
  base::BigVector<uint32_t> start(static_cast<size_t>(count) + 1, 0);
  base::BigVector<uint8_t> named(count, 0);  // has a usable name: a record that should appear somewhere
  auto parentOf = [&](const RawName& n) -> uint32_t {
    if (n.owner == UINT32_MAX || raw_[n.owner].rec == kRecordRoot) return UINT32_MAX;
    if (n.space == kNameDos && otherNames[n.owner] > 0) return UINT32_MAX;
    const uint32_t p = slotOf(refRecord(n.parentRef));
    const uint16_t ps = refSequence(n.parentRef);
    // The parent must still be the folder this name was filed in: same sequence (0 means
    // unchecked, as NTFS writes it for some of its own files).
    if (p == SlotIndex::kNone || raw_[p].state != State::Base || !raw_[p].dir || (ps != 0 && ps != raw_[p].seq)) {
      ++stats_.staleNames;
      return UINT32_MAX;
    }
    return p;
  };
  base::BigVector<uint32_t> parentOfName(rawNames_.size());
  for (size_t k = 0; k < rawNames_.size(); ++k) {
    parentOfName[k] = parentOf(rawNames_[k]);
    if (parentOfName[k] != UINT32_MAX) {
      ++start[parentOfName[k] + 1];
      named[rawNames_[k].owner] = 1;
    }
  }
  for (uint32_t i = 0; i < count; ++i) start[i + 1] += start[i];
  nodes.reserve(static_cast<size_t>(start[count]) + 1);
  // Each child carries what the walk below decides on, so the walk reads a folder's children
  // as one run of memory instead of chasing every name and record across the table.
  struct Child {
    uint32_t slot;
    uint16_t nameLength;
    bool dir;
    uint64_t nameOffset;
  };
  base::BigVector<Child> children(start[count]);
  {
    base::BigVector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t k = 0; k < rawNames_.size(); ++k) {
      if (parentOfName[k] == UINT32_MAX) continue;
      const RawName& n = rawNames_[k];
      children[fill[parentOfName[k]]++] = {n.owner, n.length, raw_[n.owner].dir, n.offset};
    }
  }

  // Depth-first from the root. A folder is entered once, so a loop in the parent chain or a
  // second name of a folder cannot lead the walk in circles; what the walk never reaches is
  // counted, not shown.
  base::BigVector<uint8_t> seen(count, 0);
  base::BigVector<uint32_t> links(count, 0);
  auto makeNode = [&](uint32_t slot, uint32_t parent, uint64_t nameOffset, uint32_t nameLength) {
    const Raw& x = raw_[slot];
    Node n;
    n.id = x.rec | (static_cast<uint64_t>(x.seq) << 48);
    n.parent = parent;
    n.nameOffset = nameOffset;
    n.nameLength = nameLength;
    n.modTime = x.modTime;
    n.attributes = x.attributes;
    n.reparseTag = x.reparseTag;
    if (!x.dir) {
      n.linkCount = slot;  // until the links are counted below: spares a lookup per file
      // A listing reports sizes as signed 64-bit numbers; larger ones are damage, held at the top.
      n.size = std::min<uint64_t>(x.hasData ? x.size : x.nameSize, INT64_MAX);
      n.allocated = std::min<uint64_t>(x.hasData ? x.allocated : x.nameAllocated, INT64_MAX);
    }
    nodes.push_back(n);
    nodes.back().end = static_cast<uint32_t>(nodes.size());
  };
  // Marks NTFS's own files and folders ($MFT, $Extend and what lies in it) without showing them.
  auto markMetadata = [&](uint32_t top) {
    std::vector<uint32_t> todo{top};
    while (!todo.empty()) {
      const uint32_t f = todo.back();
      todo.pop_back();
      if (seen[f]) continue;
      seen[f] = 1;
      ++stats_.metadata;
      if (!raw_[f].dir) continue;
      for (uint32_t c = start[f]; c < start[f + 1]; ++c) todo.push_back(children[c].slot);
    }
  };

  const uint32_t root = slotOf(kRecordRoot);
  seen[root] = 1;
  makeNode(root, kNoNode, 0, 0);
  struct Frame {
    uint32_t node, slot, next;
  };
  std::vector<Frame> stack{{0, root, start[root]}};
  uint32_t steps = 0;
  while (!stack.empty()) {
    if (++steps % kStopEvery == 0 && stopping()) return std::unexpected(canceled());
    Frame& f = stack.back();
    if (f.next == start[f.slot + 1]) {
      nodes[f.node].end = static_cast<uint32_t>(nodes.size());
      stack.pop_back();
      continue;
    }
    const Child& n = children[f.next++];
    const uint32_t c = n.slot;
    if (raw_[c].rec < kFirstUserRecord) {
      markMetadata(c);
      continue;
    }
    if (n.dir) {
      if (seen[c]) {
        ++stats_.staleNames;  // a folder has one name; a second is damage
        continue;
      }
      seen[c] = 1;
      const uint32_t idx = static_cast<uint32_t>(nodes.size());
      makeNode(c, f.node, n.nameOffset, n.nameLength);
      stack.push_back({idx, c, start[c]});  // f is invalid from here on
    } else {
      seen[c] = 1;
      ++links[c];
      makeNode(c, f.node, n.nameOffset, n.nameLength);
    }
  }
  for (uint32_t r = 0; r < count; ++r)
    if (named[r] && !seen[r]) ++stats_.unreachable;
  placeLosses(t, seen);

  auto& linkIndex = TableBuilder::links(t);
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    if (n.isFolder()) continue;
    n.linkCount = links[n.linkCount];
    if (n.linkCount > 1) linkIndex.emplace_back(n.record(), i);
  }
  std::sort(linkIndex.begin(), linkIndex.end());

  TableBuilder::names(t) = std::move(arena_);
  TableBuilder::stats(t) = stats_;
  return t;
}

// A file or folder in use that the tree does not show is lost from the folders above it: each is
// placed at the nearest folder of the tree its parents lead to, so a caller can tell whether a
// subtree is whole. Where the chain breaks (a damaged record, whose names are unknown) the loss
// could be anywhere.
void Reader::placeLosses(Table& t, const base::BigVector<uint8_t>& seen) {
  const uint32_t count = static_cast<uint32_t>(raw_.size());
  bool anywhere = stats_.damaged > 0;
  std::vector<uint32_t> lost;
  for (uint32_t r = 0; r < count && !anywhere; ++r)
    if (raw_[r].rec >= kFirstUserRecord && raw_[r].state == State::Base && !seen[r]) lost.push_back(r);
  auto& places = TableBuilder::lostUnder(t);
  if (!anywhere && lost.empty()) return;
  if (!anywhere) {
    // Each record's parent, by its first name that is not a DOS alias (or any name).
    base::BigVector<uint32_t> up(count, UINT32_MAX);
    for (const RawName& n : rawNames_) {
      if (n.owner == UINT32_MAX) continue;
      const uint32_t p = slotOf(refRecord(n.parentRef));
      if (up[n.owner] == UINT32_MAX || n.space != kNameDos) up[n.owner] = p == SlotIndex::kNone ? count : p;
    }
    const auto& nodes = TableBuilder::nodes(t);
    std::unordered_map<uint32_t, uint32_t> folderNode;  // record of a shown folder to its node
    for (uint32_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].isFolder()) folderNode.emplace(static_cast<uint32_t>(nodes[i].record()), i);
    for (uint32_t r : lost) {
      uint32_t cur = r;
      bool placed = false;
      for (size_t step = 0; step < kMaxChainSteps && !placed; ++step) {
        const uint32_t p = up[cur];
        if (p >= count || raw_[p].state != State::Base) break;
        if (auto it = folderNode.find(raw_[p].rec); it != folderNode.end()) {
          places.push_back(it->second);
          placed = true;
        }
        cur = p;
      }
      if (!placed) {
        anywhere = true;
        break;
      }
    }
  }
  if (anywhere) {
    places.clear();
    TableBuilder::lostAnywhere(t) = true;
    return;
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
}

base::Result<Table> Reader::run() {
  std::vector<uint8_t> sector(512);
  if (auto s = readExact(0, sector.data(), sector.size(), "boot sector"); !s) return std::unexpected(s.error());
  auto boot = parseBootSector(sector);
  if (!boot) return std::unexpected(err(boot.error().text()));
  boot_ = *boot;
  // A source that says its length must hold the whole volume (an image cut short is refused
  // here rather than found missing records later).
  if (src_.size() != 0 && src_.size() < boot_.volumeBytes())
    return std::unexpected(err(base::strf("truncated: the volume is %llu bytes, the source %llu",
                                          static_cast<unsigned long long>(boot_.volumeBytes()),
                                          static_cast<unsigned long long>(src_.size()))));
  auto m = mftLayout();
  if (!m) return std::unexpected(m.error());
  if (auto s = pass(*m); !s) return std::unexpected(s.error());
  if (auto s = rereadTorn(*m); !s) return std::unexpected(s.error());
  if (auto s = readPendingLists(); !s) return std::unexpected(s.error());
  index_.build(raw_);
  if (auto s = mergeExtensions(); !s) return std::unexpected(s.error());
  const uint32_t root = slotOf(kRecordRoot);
  if (root == SlotIndex::kNone || raw_[root].state != State::Base || !raw_[root].dir)
    return std::unexpected(err("the root folder's record is damaged"));
  auto built = build();
  if (!built) return std::unexpected(built.error());
  Table t = std::move(*built);
  VolumeInfo& v = TableBuilder::volume(t);
  v.serial = boot_.serial;
  v.clusterSize = boot_.clusterSize;
  v.recordSize = boot_.recordSize;
  v.totalBytes = boot_.volumeBytes();
  v.mftBytes = m->records * boot_.recordSize;
  v.mftRuns = static_cast<uint32_t>(m->runs.size());
  return t;
}

}  // namespace

base::Result<Table> readVolume(Source& source, const ReadOptions& options) {
  // Memory runs short on a table claimed large enough; the read fails, the program goes on.
  try {
    Reader r(source, options);
    return r.run();
  } catch (const std::bad_alloc&) {
    return base::fail(source.name() + ": not enough memory to read the file table");
  } catch (const std::exception& e) {
    return base::fail(source.name() + ": reading the file table failed: " + e.what());
  }
}

}  // namespace kelvaro::ntfs
