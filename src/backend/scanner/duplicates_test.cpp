/*
 * Exercises the sample hash, the whole-content comparison, the finder and the duplicate pass of a
 * scan on files in temporary folders. Files writes a file and records it with the time and
 * identity a scan would store, and its list goes to FindDuplicates or, through PassFixture, into
 * the cache for duplicatePass. Groups may come back in differing order, so nameSets turns them
 * into sets before they are compared. Hooks and progress callbacks run on worker threads, so what
 * they write is atomic or under a mutex, and the tests read it after the blocking call has
 * returned.
 */
#include "backend/scanner/duplicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include "backend/platform/win_util.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "backend/base/path.h"
#include "backend/base/timefmt.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "backend/scanner/test_debug_log.h"
#include "testutil/testutil.h"

namespace kelvaro::scanner {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;
namespace fs = platform::fs;

// Bytes that differ from file to file (seed) and from offset to offset.
std::string content(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // Unsigned arithmetic wraps at 32 bits, so the same seed gives the same bytes on each platform,
  // and a shorter string is a prefix of a longer one with the same seed.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after a few steps.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Takes its string by value, so the caller's data stays as it was. XOR with a nonzero constant
// changes the byte whatever it held, and the size stays equal. The offset must lie inside the
// string.
std::string flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s;
}

// Hashes bytes held in memory, which gives the tests an expected value that does not pass through
// the file sampling they check.
std::string md5Hex(std::string_view data) {
  auto d = platform::crypto::md5(data);
  return platform::crypto::hexEncode(d.data(), d.size());
}

// A folder of test files, each described the way the scan cache hands candidates over.
struct Files {
  TempDir dir;
  std::vector<ScannedFile> list;

  // Adding a name again rewrites the file but appends a second record, since list only grows. The
  // returned reference points into that vector and may dangle after the next add, link or record.
  const ScannedFile& add(const std::string& name, std::string_view data) {
    testutil::writeFile(dir / name, data);
    return record(name, static_cast<int64_t>(data.size()));
  }
  const ScannedFile& link(const std::string& existing, const std::string& name) {
    auto st = fs::createHardLink(dir / existing, dir / name);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return record(name, static_cast<int64_t>(fs::identify(dir / name)->size));
  }
  // As the scan lists it: its time and identity where it exists.
  const ScannedFile& record(const std::string& name, int64_t size) {
    // The fixed time stays only for a path that cannot be identified. This lets a test list a file
    // that was never created or is already gone.
    list.push_back(ScannedFile{name, dir / name, size, "temp", "2026-12-14T22:51:22+08:00"});
    if (auto id = fs::identify(dir / name)) {
      list.back().ModTime = base::formatRFC3339Local(id->modTime);
      list.back().Volume = id->volume;
      list.back().FileID = id->fileId;
    }
    return list.back();
  }
  std::string path(const std::string& name) const { return dir / name; }
};

// The groups as sorted sets of names, for comparing whatever order the run produced.
std::set<std::set<std::string>> nameSets(const std::vector<DupGroup>& groups) {
  // Sets drop repeats: two groups with the same names would merge into one here, so tests that
  // care about the number of groups check the vector's size as well.
  std::set<std::set<std::string>> out;
  for (const auto& g : groups) {
    std::set<std::string> names;
    for (const auto& f : g.Files) names.insert(f.Name);
    out.insert(names);
  }
  return out;
}

// Every progress report, from whichever thread.
struct ProgressLog {
  std::mutex mu;  // guards seen
  std::vector<DupProgress> seen;
  std::function<void(const DupProgress&)> fn() {
    // The callback keeps a pointer to this log, so the log must outlive the run it is handed to.
    return [this](const DupProgress& p) {
      std::lock_guard lock(mu);
      seen.push_back(p);
    };
  }
  int64_t maxDone() {
    std::lock_guard lock(mu);
    // Reports from several threads may be stored out of order, so the last one need not hold the
    // highest count. The start value of -1 tells "no report" from a reported 0.
    int64_t m = -1;
    for (const auto& p : seen) m = std::max(m, p.Done);
    return m;
  }
};

using LogLines = testing::DebugLogCapture;

// ---- The sample hash --------------------------------------------------------------------------

TEST(SampleHash, CoversTheWholeOfSmallFilesAndThreeWindowsOfLargerOnes) {
  Files f;
  const std::string big = content(1 << 20, 1);
  f.add("small", "hello, duplicates");
  f.add("empty", "");
  f.add("big", big);
  auto h = fileSampleMD5(f.path("small"));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, md5Hex("hello, duplicates"));
  // This is the well-known MD5 of no input: an empty file hashes successfully and is not an error.
  EXPECT_EQ(*fileSampleMD5(f.path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
  const size_t n = big.size();
  EXPECT_EQ(*fileSampleMD5(f.path("big")),
            md5Hex(big.substr(0, 4096) + big.substr(n / 2, 4096) + big.substr(n - 4096, 4096)));

  // Where a changed byte shows: everywhere up to 16384 bytes, only inside the windows above.
  struct Case {
    // For 16385 bytes the windows are [0, 4096), [8192, 12288) and [12289, 16385), so offset 5000
    // falls in a gap while 4095, 8192 and 16384 are the edge bytes of a window. For 1 << 20 bytes
    // the middle window starts at 524288 and ends just before 524288 + 4096, so a change at that
    // offset goes unseen.
    size_t size, at;
    bool sameHash;
  } cases[] = {
      {16384, 8000, false}, {16384, 16383, false}, {16385, 5000, true},     {16385, 4095, false},
      {16385, 8192, false}, {16385, 16384, false}, {1 << 20, 100000, true}, {1 << 20, (1 << 19) + 4096, true},
  };
  for (const auto& c : cases) {
    const std::string a = content(c.size, 7);
    // Each round overwrites the same two files; the hash is read from disk, so the extra records
    // in the list do not matter here.
    f.add("a", a);
    f.add("b", flipped(a, c.at));
    EXPECT_EQ(*fileSampleMD5(f.path("a")) == *fileSampleMD5(f.path("b")), c.sameHash) << c.size << " at " << c.at;
  }
  auto missing = fileSampleMD5(f.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing"), std::string::npos);
}

TEST(SampleHash, WholeContentComparisonReadsEveryByte) {
  Files f;
  const size_t size = 256 * 1024 * 2 + 100;  // past two whole pieces of the comparison
  const std::string data = content(size, 3);
  f.add("first", data);
  std::vector<std::string> others;
  std::vector<bool> want;
  // Appends the path and the expected answer together, because the result is matched to others by
  // index.
  auto other = [&](const std::string& name, std::string_view bytes, bool same) {
    f.add(name, bytes);
    others.push_back(f.path(name));
    want.push_back(same);
  };
  for (int i = 0; i < 70; ++i) other("copy" + std::to_string(i), data, true);  // more than are opened at once
  // The last byte, offset 524387, lies in the 100-byte tail after two pieces of 262144, so a
  // comparison that dropped a short final read would miss it.
  other("lastbyte", flipped(data, size - 1), false);
  other("firstbyte", flipped(data, 0), false);
  other("secondpiece", flipped(data, 256 * 1024 + 7), false);
  other("shorter", data.substr(0, size - 1), false);
  other("longer", data + "x", false);
  // Pushed by hand because the helper would create the file, and this path must not exist.
  others.push_back(f.path("missing"));
  want.push_back(false);
  // A true copy after all the mismatches shows that files dropping out early neither end the run
  // nor shift the answers behind them.
  other("copy-last", data, true);
  EXPECT_EQ(sameContentMany(f.path("first"), others, DeadlineToken()), want);
  EXPECT_EQ(sameContentMany(f.path("missing"), {f.path("copy1")}, DeadlineToken()), std::vector<bool>{false});
  // copy1 does hold the same bytes; the answer is false only because the deadline has already been
  // reached when the comparison starts.
  EXPECT_EQ(sameContentMany(f.path("first"), {f.path("copy1")},
                            DeadlineToken(std::stop_token(), DeadlineToken::Clock::now())),
            std::vector<bool>{false});
}

// ---- FindDuplicates ---------------------------------------------------------------------------

TEST(FindDuplicates, NothingToHash) {
  ProgressLog progress;
  std::atomic<int> identified{0};
  // Counts each identity lookup and then passes it on to the real one, so the run behaves as it
  // would without the hook.
  DupHooks hooks{.identify = [&](const std::string& p) {
    ++identified;
    return fs::identify(p);
  }};
  auto none = FindDuplicates(DeadlineToken(), {}, progress.fn(), hooks);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Even a run without work sends one report, so a listener gets its 0 of 0.
  ASSERT_EQ(progress.seen.size(), 1u);
  EXPECT_EQ(progress.seen[0].Stage, "hash");
  EXPECT_EQ(progress.seen[0].Done, 0);
  EXPECT_EQ(progress.seen[0].Total, 0);

  // Distinct sizes are never opened, even when the paths do not exist.
  Files f;
  f.record("x", 100);
  f.record("y", 200);
  f.record("z", 300);
  progress.seen.clear();
  auto distinct = FindDuplicates(DeadlineToken(), f.list, progress.fn(), hooks);
  ASSERT_TRUE(distinct);
  EXPECT_TRUE(distinct->empty());
  // Neither run may look a file up: a size that occurs once is ruled out from the records alone.
  EXPECT_EQ(identified.load(), 0);
  ASSERT_EQ(progress.seen.size(), 1u);
  EXPECT_EQ(progress.seen[0].Total, 0);
  // The progress callback is optional; an empty one is accepted.
  EXPECT_TRUE(FindDuplicates(DeadlineToken(), f.list, nullptr).has_value());
}

TEST(FindDuplicates, GroupsHoldOnlyFilesWithTheSameContent) {
  Files f;
  const std::string small = content(100, 1), mib = content(1 << 20, 2), mid = content(20000, 3);
  f.add("s1", small);
  f.add("s2", small);
  f.add("s3", flipped(small, 50));  // same size, other content
  for (const char* n : {"m1", "m2", "m3"}) f.add(n, mib);
  // Same sample windows as the copies, other bytes in between: not a copy.
  f.add("m4", flipped(mib, 100000));
  // Offset 100000 lies between the first window and the middle one at 524288, and 700000 between
  // the end of the middle one at 528384 and the last at 1044480. All six m files therefore share
  // size and sample hash, and only the whole-content comparison can split them into three copies,
  // one pair and the lone m4.
  f.add("m5", flipped(mib, 700000));
  f.add("m6", flipped(mib, 700000));  // a copy of m5 only
  f.add("d1", mid);
  // For 20000 bytes the middle window starts at 10000, so a change at 9000 leaves the sample hash
  // equal to that of d1. The whole-content comparison is what keeps the two apart.
  f.add("d2", flipped(mid, 9000));  // the only one of its size and sample: no partner
  f.add("e1", "");
  f.add("e2", "");
  f.add("single", content(12345, 4));

  ProgressLog progress;
  auto r = FindDuplicates(DeadlineToken(), f.list, progress.fn());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(nameSets(*r),
            (std::set<std::set<std::string>>{{"s1", "s2"}, {"m1", "m2", "m3"}, {"m5", "m6"}, {"e1", "e2"}}));
  for (const auto& g : *r) {
    EXPECT_EQ(g.Size, g.Files.front().Size);
    // One file of the group is kept, so three copies of 1048576 bytes waste 2097152, and empty
    // files waste nothing.
    EXPECT_EQ(g.Waste, g.Size * static_cast<int64_t>(g.Files.size() - 1));
    // The reported hash stays the sample hash, also for large groups that were confirmed by their
    // full content.
    EXPECT_EQ(g.Hash, *fileSampleMD5(g.Files.front().Path));
    for (const auto& file : g.Files) EXPECT_EQ(file.Category, "temp") << "records are carried as they came";
    if (g.Size == 100) {
      EXPECT_EQ(g.Hash, md5Hex(small));
    }
    if (g.Size == (1 << 20) && g.Files.size() == 3) {
      EXPECT_EQ(g.Waste, 2 * 1048576);
    }
    if (g.Size == 0) {
      EXPECT_EQ(g.Waste, 0);
    }
  }
  // Fourteen files are listed: three of 100 bytes, six of 1 MiB, two of 20000, two empty and one
  // of 12345. The last has no partner in size, which leaves 13.
  EXPECT_EQ(progress.maxDone(), 13);  // the single file of its size is not counted
}

// A group holds only the files the scan listed: one replaced since by a copy of the same bytes,
// size and time (another file), and one written to since, are left out of it.
TEST(FindDuplicates, OnlyTheFilesTheScanListedAreGrouped) {
  Files f;
  const std::string data = content(100, 7);
  for (const char* n : {"a", "b", "c", "d"}) f.add(n, data);
  // The original is renamed rather than deleted, so it still exists and the new c must be a
  // different file with an identity of its own.
  ASSERT_TRUE(fs::renamePath(f.path("c"), f.path("c.old")));
  testutil::writeFile(f.path("c"), data);
#ifdef _WIN32
  {
    platform::win::Handle src(CreateFileW(platform::win::longPath(f.path("c.old")).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    platform::win::Handle dst(CreateFileW(platform::win::longPath(f.path("c")).c_str(), FILE_WRITE_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    FILETIME w;
    // Only the last write time is copied; the null arguments leave creation and access time alone.
    ASSERT_TRUE(src && dst && GetFileTime(src.get(), nullptr, nullptr, &w) &&
                SetFileTime(dst.get(), nullptr, nullptr, &w));
  }
  {
    platform::win::Handle d(CreateFileW(platform::win::longPath(f.path("d")).c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    FILETIME w{};
    ULARGE_INTEGER t;
    // FILETIME counts 100 ns ticks from 1601. The first term moves the origin to 1970 and the
    // second adds 1000000000 seconds of 10000000 ticks, the same moment the other branch sets.
    t.QuadPart = 116444736000000000ULL + 10000000ULL * 1000000000ULL;  // 2001-09-09
    w.dwLowDateTime = t.LowPart;
    w.dwHighDateTime = t.HighPart;
    ASSERT_TRUE(d && SetFileTime(d.get(), nullptr, nullptr, &w));
  }
#else
  struct stat st;
  ASSERT_EQ(::stat(f.path("c.old").c_str(), &st), 0);
  // utimensat takes the access time first and the modification time second. Both are copied with
  // their nanoseconds, so the two files agree exactly.
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path("c").c_str(), same, 0), 0);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path("d").c_str(), old, 0), 0);
#endif
  // Without equal times c could be left out for its time, and the test would say nothing about its
  // identity.
  ASSERT_EQ(fs::identify(f.path("c"))->modTime, fs::identify(f.path("c.old"))->modTime);
  auto r = FindDuplicates(DeadlineToken(), f.list, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  // c fails on identity alone and d on time alone: d is still the listed file with the same bytes,
  // but its time no longer matches the record.
  EXPECT_EQ(nameSets(*r), (std::set<std::set<std::string>>{{"a", "b"}}));
}

TEST(FindDuplicates, HardLinksToOneFileCountOnce) {
  // 300 bytes are hashed whole and 50000 by windows plus full comparison, so both ways of
  // confirming a group meet hard links.
  for (size_t size : {size_t{300}, size_t{50000}}) {
    Files f;
    const std::string data = content(size, 9);
    f.add("orig", data);
    f.link("orig", "link1");
    f.link("orig", "link2");
    f.add("copy", data);
    // Half the size, 150 or 25000, puts this file and its link in a size group of their own, where
    // two names of one file must not form a group.
    f.add("lonely", content(size / 2, 1));
    f.link("lonely", "lonely_link");

    auto r = FindDuplicates(DeadlineToken(), f.list, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u) << size;
    const DupGroup& g = r->front();
    ASSERT_EQ(g.Files.size(), 2u) << size;
    EXPECT_EQ(g.Waste, static_cast<int64_t>(size)) << "deleting a second name of a file frees nothing";
    std::set<std::string> names;
    for (const auto& file : g.Files) names.insert(file.Name);
    // Which of the three linked names stands for the file is left open, so only the separate copy
    // is checked by name.
    EXPECT_TRUE(names.count("copy")) << size;
  }
}

TEST(FindDuplicates, FilesWhoseDataIsNotLocalAreNeverRead) {
  Files f;
  const std::string data = content(40000, 5);
  f.add("here1", data);
  f.add("cloud", data);
  f.add("here2", data);
  f.add("offline", data);
  std::mutex mu;  // guards hashed
  std::set<std::string> hashed;
  DupHooks hooks{
      .identify =
          [&](const std::string& p) {
            auto id = fs::identify(p);
            // The attributes are added to the real identity, while the file on disk stays an
            // ordinary copy. It would join the group if it were read, so its absence shows that
            // the attributes were heeded.
            if (id && p.ends_with("cloud")) id->attributes |= fs::kAttrRecallOnDataAccess | fs::kAttrReparsePoint;
            if (id && p.ends_with("offline")) id->attributes |= fs::kAttrOffline;
            return id;
          },
      .beforeHash =
          [&](const std::string& p) {
            std::lock_guard lock(mu);
            hashed.insert(base::path::baseName(p));
          },
  };
  ProgressLog progress;
  auto r = FindDuplicates(DeadlineToken(), f.list, progress.fn(), hooks);
  ASSERT_TRUE(r);
  EXPECT_EQ(nameSets(*r), (std::set<std::set<std::string>>{{"here1", "here2"}}));
  EXPECT_EQ(hashed, (std::set<std::string>{"here1", "here2"}));
  // The two skipped files still count as done; otherwise progress would stop at 2 of 4.
  EXPECT_EQ(progress.maxDone(), 4);
}

TEST(FindDuplicates, UnreadableFilesAreLeftOutAndStillCounted) {
  Files f;
  const std::string data = content(5000, 8);
  f.add("a", data);
  f.add("b", data);
  f.record("gone", 5000);  // listed by the scan, deleted since
  f.add("c", content(70000, 2));
  f.add("d", content(70000, 2));
#ifdef _WIN32
  // Another handle that shares nothing: the hashing open fails with a sharing violation.
  auto lock = fs::ReadOnlyFile::openExclusive(f.path("d"));
  // The handle stays open until the test ends, so it covers the whole run below.
  ASSERT_TRUE(lock);
#endif
  ProgressLog progress;
  auto r = FindDuplicates(DeadlineToken(), f.list, progress.fn());
  ASSERT_TRUE(r);
#ifdef _WIN32
  EXPECT_EQ(nameSets(*r), (std::set<std::set<std::string>>{{"a", "b"}}));
#else
  // No lock is taken here, so c and d are readable and form a group.
  EXPECT_EQ(nameSets(*r), (std::set<std::set<std::string>>{{"a", "b"}, {"c", "d"}}));
#endif
  // Files that could not be read count as done too: three of 5000 bytes and two of 70000 make 5.
  EXPECT_EQ(progress.maxDone(), 5);
  EXPECT_EQ(progress.seen.front().Total, 5);
}

TEST(FindDuplicates, ProgressEvery128FilesAndAtTheEnd) {
  Files f;
  for (int i = 0; i < 300; ++i) f.add("f" + std::to_string(i), content(10, static_cast<uint32_t>(i)));
  ProgressLog progress;
  auto r = FindDuplicates(DeadlineToken(), f.list, progress.fn());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_EQ(progress.seen.front().Done, 0);
  std::vector<int64_t> done;
  for (const auto& p : progress.seen) {
    EXPECT_EQ(p.Stage, "hash");
    EXPECT_EQ(p.Total, 300);
    done.push_back(p.Done);
  }
  // Reports may arrive out of order from the hashing threads, so only the set of values is fixed.
  // 300 is not a multiple of 128, which makes the final report a separate one.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int64_t>{0, 128, 256, 300}));
}

TEST(FindDuplicates, AtMostTwicePerProcessorHashesAtOnce) {
  Files f;
  // 48 files with three contents, 16 of each, give the three groups expected below.
  for (int i = 0; i < 48; ++i) f.add("f" + std::to_string(i), content(64, static_cast<uint32_t>(i % 3)));
  std::atomic<int> now{0}, peak{0};
  DupHooks hooks{.beforeHash = [&](const std::string&) {
    int n = ++now;
    int p = peak.load();
    // Raises peak to n unless it is already as high. A failed exchange loads the current value
    // into p, so the loop ends once another thread has stored a larger one.
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    // Holding each hash for a moment makes the threads overlap, which the lower bound on peak
    // depends on.
    std::this_thread::sleep_for(3ms);
    --now;
  }};
  auto r = FindDuplicates(DeadlineToken(), f.list, nullptr, hooks);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  EXPECT_LE(peak.load(), 2 * platform::system::logicalProcessorCount());
  EXPECT_GE(peak.load(), 2) << "hashes run in parallel";
}

TEST(FindDuplicates, ATokenThatEndsDiscardsEverything) {
  Files f;
  for (int i = 0; i < 40; ++i) f.add("f" + std::to_string(i), content(20000, static_cast<uint32_t>(i % 2)));

  // Cancelled while hashes run: the running ones finish before the call returns.
  std::stop_source stop;
  std::atomic<int> started{0}, finished{0};
  DupHooks hooks{.beforeHash = [&](const std::string&) {
    // The third hash to start stops the run. The hook itself ignores the stop and sleeps on, so
    // the equal counts below show that the call waited for hashes already under way.
    if (++started == 3) stop.request_stop();
    std::this_thread::sleep_for(2ms);
    ++finished;
  }};
  auto r =
      FindDuplicates(DeadlineToken(stop.get_token(), DeadlineToken::Clock::time_point::max()), f.list, nullptr, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(r.error().isCanceled());
  EXPECT_EQ(started.load(), finished.load());
  // Hashes that had not started when the stop came are dropped, so fewer than 40 ran.
  EXPECT_LT(started.load(), 40);

  // A deadline already passed: nothing is hashed.
  started = 0;
  auto late =
      FindDuplicates(DeadlineToken(std::stop_token(), DeadlineToken::Clock::now() - 1ms), f.list, nullptr, hooks);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "context deadline exceeded");
  EXPECT_TRUE(late.error().isDeadlineExceeded());
  EXPECT_EQ(started.load(), 0);
}

TEST(FindDuplicates, TheDeadlineKeepsWhatIsConfirmed) {
  // Whole small files (their sample is their content), a pair compared to its end, and a pair
  // whose comparison the deadline overtakes: the first two groups stay, the third is dropped.
  Files f;
  f.add("small1", content(1000, 1));
  f.add("small2", content(1000, 1));
  f.add("fast1", content(300000, 2));
  f.add("fast2", content(300000, 2));
  f.add("slow1", content(200000, 3));
  f.add("slow2", content(200000, 3));
  // Long enough for the small pair to be hashed and the fast pair to be compared before the slow
  // pair runs into it.
  const DeadlineToken token(std::stop_token(), DeadlineToken::Clock::now() + 3s);
  DupHooks hooks{.beforeCompare = [&](const std::string& path) {
    // Only paths containing "slow" wait in the loop below until the token has ended, so their
    // comparison cannot begin in time.
    if (path.find("slow") == std::string::npos) return;
    while (!token.ended()) std::this_thread::sleep_for(5ms);
  }};
  auto r = FindDuplicates(token, f.list, nullptr, hooks);
  // A deadline that passes after groups were confirmed yields a value, unlike a cancel or a
  // deadline that had passed before the start.
  ASSERT_TRUE(r) << r.error().text();
  std::set<int64_t> sizes;
  for (const auto& g : *r) {
    EXPECT_EQ(g.Files.size(), 2u);
    sizes.insert(g.Size);
  }
  // The missing 200000 is the slow pair: its sample hashes match, but an unfinished comparison
  // must not count as a match.
  EXPECT_EQ(sizes, (std::set<int64_t>{1000, 300000}));
}

TEST(FindDuplicates, DeadlineTokenTellsWhichCameFirst) {
  std::stop_source a;
  DeadlineToken t(a.get_token(), DeadlineToken::Clock::now() + 1h);
  EXPECT_FALSE(t.ended());
  a.request_stop();
  EXPECT_TRUE(t.ended());
  EXPECT_EQ(t.error().text(), "context canceled");
  EXPECT_TRUE(t.error().isCanceled());

  std::stop_source b;
  DeadlineToken u(b.get_token(), DeadlineToken::Clock::now() + 1ms);
  // The token is not queried before the stop request, so by the first error() call both causes
  // have occurred and it must still name the earlier one.
  std::this_thread::sleep_for(5ms);
  b.request_stop();  // after the deadline: the deadline is what ended it
  EXPECT_EQ(u.error().text(), "context deadline exceeded");
  EXPECT_TRUE(u.error().isDeadlineExceeded());
  EXPECT_FALSE(u.error().isCanceled());
  EXPECT_FALSE(DeadlineToken().ended());
}

TEST(FindDuplicates, FaultsLoseOnlyTheirOwnShare) {
  Files f;
  const std::string small = content(500, 1), other = content(600, 2);
  for (const char* n : {"a1", "a2", "bad"}) f.add(n, small);
  {
    // A faulting hash: the file is left out and not counted, so Done never reaches Total.
    LogLines log;
    ProgressLog progress;
    DupHooks hooks{.beforeHash = [](const std::string& p) {
      // All three files hold the same bytes, so "bad" is missing from the group only because of
      // this throw.
      if (p.ends_with("bad")) throw std::runtime_error("boom");
    }};
    auto r = FindDuplicates(DeadlineToken(), f.list, progress.fn(), hooks);
    ASSERT_TRUE(r);
    EXPECT_EQ(nameSets(*r), (std::set<std::set<std::string>>{{"a1", "a2"}}));
    EXPECT_THAT(log.lines(), ::testing::Contains("FindDuplicates: panic while hashing " + f.path("bad") + ": boom"));
    // Two of the three hashes are counted. That is neither a multiple of 128 nor the total, so the
    // opening report of 0 remains the only one.
    EXPECT_EQ(progress.maxDone(), 0);
  }
  {
    // A faulting bucket task loses its own size only.
    for (const char* n : {"b1", "b2"}) f.add(n, other);
    LogLines log;
    std::atomic<int> buckets{0};
    DupHooks hooks{.inBucket = [&] {
      // Whichever bucket task runs first throws. The order is not fixed, so the check below
      // accepts the survival of either size.
      if (++buckets == 1) throw std::runtime_error("bucket boom");
    }};
    auto r = FindDuplicates(DeadlineToken(), f.list, nullptr, hooks);
    ASSERT_TRUE(r);
    auto sets = nameSets(*r);
    EXPECT_TRUE(sets == (std::set<std::set<std::string>>{{"a1", "a2", "bad"}}) ||
                sets == (std::set<std::set<std::string>>{{"b1", "b2"}}))
        << sets.size();
    EXPECT_THAT(log.lines(), ::testing::Contains("FindDuplicates: panic while hashing bucket: bucket boom"));
  }
}

// ---- The duplicate pass -----------------------------------------------------------------------

struct PassFixture {
  // Declared before the cache, so the folder exists when the cache is built and is removed only
  // after the cache has been destroyed.
  TempDir cacheDir;
  ScanCache cache{cacheDir.path()};
  ScanOptions options;
  std::mutex mu;  // guards published
  std::vector<std::pair<std::string, int>> published;
  std::stop_source stop;

  PassFixture() { EXPECT_TRUE(cache.Init()); }
  std::vector<DupGroup> run(const std::vector<ScannedFile>& stored) {
    // The records are stored first and indexed next, because the pass takes its candidates from
    // the cache and not from this argument.
    EXPECT_TRUE(cache.InsertBatch(stored));
    cache.CreateIndexes();
    DuplicatePassContext ctx{stop.get_token(),
                             options,
                             cache,
                             1234,
                             5678,
                             [this](std::string_view phase, int64_t files, int64_t bytes, int percent) {
                               // The two totals given to the context must come back unchanged in
                               // each report; the pass moves only the phase and the percentage.
                               EXPECT_EQ(files, 1234);
                               EXPECT_EQ(bytes, 5678);
                               std::lock_guard lock(mu);
                               published.emplace_back(std::string(phase), percent);
                             }};
    return duplicatePass(ctx);
  }
  // Reads the categories back from the cache, which shows whether the marks were stored and not
  // merely set in the returned groups. Keys are bare names, so files in one test need distinct
  // ones.
  std::map<std::string, std::string> categories() {
    std::map<std::string, std::string> m;
    auto page = cache.GetPage(0, 1000, "");
    EXPECT_TRUE(page && page->Files);
    if (page && page->Files)
      for (const auto& f : *page->Files) m[f.Name] = f.Category;
    return m;
  }
};

TEST(DuplicatePass, MarksEveryCopyAfterTheFirst) {
  Files f;
  const std::string data = content(3000, 1);
  f.add("a", data);
  f.add("b", data);
  f.add("c", data);
  f.add("tiny1", "xy");  // below the minimum size
  f.add("tiny2", "xy");
  f.add("other", content(3000, 2));
  PassFixture p;
  p.options.MinSizeKB = 1;
  LogLines log;
  auto groups = p.run(f.list);
  ASSERT_EQ(groups.size(), 1u);
  const DupGroup& g = groups.front();
  ASSERT_EQ(g.Files.size(), 3u);
  // Two of the three copies are surplus: 2 x 3000 bytes.
  EXPECT_EQ(g.Waste, 6000);
  // The first file of the group keeps its category as the copy to retain. Which name comes first
  // is not fixed, so the checks go through the group's own order.
  EXPECT_EQ(g.Files[0].Category, "temp");
  EXPECT_EQ(g.Files[1].Category, "duplicate");
  EXPECT_EQ(g.Files[2].Category, "duplicate");

  auto cats = p.categories();
  EXPECT_EQ(cats[g.Files[0].Name], "temp");
  EXPECT_EQ(cats[g.Files[1].Name], "duplicate");
  EXPECT_EQ(cats[g.Files[2].Name], "duplicate");
  EXPECT_EQ(cats["tiny2"], "temp");
  EXPECT_EQ(cats["other"], "temp");

  ASSERT_FALSE(p.published.empty());
  EXPECT_EQ(p.published.front(), (std::pair<std::string, int>{"dupcheck", 90}));
  for (const auto& [phase, percent] : p.published) {
    EXPECT_EQ(phase, "dupcheck");
    EXPECT_GE(percent, 90);
    EXPECT_LE(percent, 99);
  }
  EXPECT_EQ(p.published.back().second, 99);  // 4 of 4 hashed
  // Only a, b, c and other are left as candidates: the 2-byte pair is under the 1 KB minimum
  // although its sizes match.
  EXPECT_THAT(log.lines(), ::testing::Contains("runScan: FindDuplicates on 4 candidates"));
}

TEST(DuplicatePass, WithoutCandidatesOrAfterACancel) {
  {
    Files f;
    f.add("a", "abc");
    f.add("b", "defg");
    PassFixture p;
    LogLines log;
    EXPECT_TRUE(p.run(f.list).empty());
    // With no two files of one size the pass sends its opening report and ends without starting
    // the finder.
    EXPECT_EQ(p.published, (std::vector<std::pair<std::string, int>>{{"dupcheck", 90}}));
    for (const auto& l : log.lines()) EXPECT_FALSE(l.starts_with("runScan: FindDuplicates on")) << l;
  }
  {
    Files f;
    f.add("a", "same");
    f.add("b", "same");
    PassFixture p;
    // Stopped before the pass begins, so two true copies are found neither as a group nor marked
    // in the cache.
    p.stop.request_stop();
    LogLines log;
    EXPECT_TRUE(p.run(f.list).empty());
    EXPECT_THAT(log.lines(), ::testing::Contains("runScan: FindDuplicates error: context canceled"));
    EXPECT_EQ(p.categories()["b"], "temp");
  }
}

TEST(DuplicatePass, ACategoryScanReportsItsGroups) {
  TempDir drive;
  const std::string data = content(2048, 4);
  testutil::writeFile(drive / "Windows/Temp/one.tmp", data);
  testutil::writeFile(drive / "Windows/Temp/sub/two.tmp", data);
  // At 2048 bytes the file is hashed whole, so the changed byte already shows in the sample hash.
  testutil::writeFile(drive / "Windows/Temp/three.tmp", flipped(data, 1000));
  TempDir cacheDir;
  Service svc(Service::Config{.cacheFolder = cacheDir.path()});
  ASSERT_TRUE(svc.Scan(ScanOptions{.Drives = {drive.path()}, .Categories = {"temp"}}));
  // Scan returns while the work is still running, so the test polls. The limit keeps a stuck scan
  // from hanging the test, and the phase check below then fails.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (svc.scanRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(svc.GetProgress().Phase, "done");
  auto r = svc.GetScanResult();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->DuplicateGroups.size(), 1u);
  EXPECT_EQ(nameSets(r->DuplicateGroups), (std::set<std::set<std::string>>{{"one.tmp", "two.tmp"}}));
  auto dups = svc.GetResultPage(0, 100, "duplicate");
  ASSERT_TRUE(dups && dups->Files);
  ASSERT_EQ(dups->Files->size(), 1u);
  // The page of duplicates holds the second file of the group alone; the first keeps its own
  // category, so the cache and the scan result agree on which copy is surplus.
  EXPECT_EQ(dups->Files->front().Path, r->DuplicateGroups[0].Files[1].Path);
}

}  // namespace
}  // namespace kelvaro::scanner
