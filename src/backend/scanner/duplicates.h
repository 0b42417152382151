// The duplicate finder: groups files of equal size and equal sample hash, then confirms the
// groups of larger files by their whole content, so a group never holds two files that differ.
// Two names of one file (hard links) count once, and files whose data is not on this machine
// are never read. Runs on the caller's thread plus pools of bucket and hashing threads (at most
// 2 x processors of each); blocks until every task it started has ended.
// Also the duplicate pass of a category scan, which uses the finder and the scan cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/base/error.h"
#include "backend/platform/file_identity.h"
#include "backend/scanner/records.h"
#include "backend/scanner/scanner.h"

namespace kelvaro::scanner {

// Files larger than this are hashed by three 4096-byte windows; smaller ones whole.
inline constexpr int64_t kSampleWholeLimit = 16384;
inline constexpr size_t kSampleWindow = 4096;
inline constexpr size_t kReadBufferSize = 32768;
inline constexpr auto kDuplicatePassTimeout = std::chrono::seconds(30);

// A cancellation token with a deadline: ends when its parent is stopped or the deadline passes,
// whichever comes first, and then reports which. Copies share one state; readers only.
class DeadlineToken {
 public:
  using Clock = std::chrono::steady_clock;
  DeadlineToken();  // never ends
  DeadlineToken(std::stop_token parent, Clock::time_point deadline);

  bool ended() const;
  // canceledError() or deadlineExceededError() once ended().
  base::Error error() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct DupProgress {
  std::string Stage;  // always "hash"
  int64_t Done = 0;   // files whose hashing has ended
  int64_t Total = 0;  // files to hash
};

// Test seams, each called on the hashing threads (absent: the real thing).
struct DupHooks {
  std::function<base::Result<platform::fs::FileIdentity>(const std::string& path)> identify;
  std::function<void(const std::string& path)> beforeHash;     // may throw to stand for a fault
  std::function<void()> inBucket;                              // runs at the start of each bucket task
  std::function<void(const std::string& path)> beforeCompare;  // before each whole-content comparison
};

// The sample hash of one file: MD5 of [0, 4096), [size/2, +4096) and [size-4096, size) for files
// above 16384 bytes, of the whole content otherwise, as 32 lower-case hex digits. Fails only
// when the file cannot be opened; later read failures leave the hash of what was read.
base::Result<std::string> fileSampleMD5(const std::string& path);

// For each of others, whether it holds the same bytes as first (all read whole and compared as
// streamed, first read once). A file that cannot be read, or has another size, differs. Stops
// early, answering false for all, once the token ends.
std::vector<bool> sameContentMany(const std::string& first, const std::vector<std::string>& others,
                                  const DeadlineToken& token);

// Groups the candidates by size, sample hash and, above 16384 bytes, whole content. Returns no
// groups and the token's error when the token ended before the work was done.
base::Result<std::vector<DupGroup>> FindDuplicates(const DeadlineToken& token, const std::vector<ScannedFile>& files,
                                                   const std::function<void(const DupProgress&)>& onProgress,
                                                   const DupHooks& hooks = {});

}  // namespace kelvaro::scanner
