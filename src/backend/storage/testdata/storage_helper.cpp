// Test helper for the storage suite, run as a child process.
//   batch-loop DB PREFIX N   opens DB, makes task PREFIX-task, writes DB.PREFIX.ready, then
//                            inserts batches of N files (category PREFIX-K for batch K) until it
//                            is killed, or for at most 60 s
//   encrypt TEXT             prints the stored form of TEXT under the process's path key
// Started under the name explorer(.exe) or xdg-open it plays the file manager: it writes its
// arguments, one per line, to the file named by KELVARO_TEST_RECORD.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/storage/database.h"
#include "testutil/program_args.h"

namespace fs = kelvaro::platform::fs;
namespace storage = kelvaro::storage;
using kelvaro::base::strf;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 2;
}

int batchLoop(const std::string& db, const std::string& prefix, int n) {
  auto h = storage::Database::InitializeAt(db);
  if (!h) return fail("open: " + h.error().text());
  const std::string task = prefix + "-task";
  if (auto s = (*h)->InsertTask(
          {.ID = task, .TaskType = "clean", .StartedAt = "2026-12-14T10:00:00+08:00", .Status = "running"});
      !s)
    return fail("task: " + s.error().text());
  if (auto s = fs::writeFile(db + "." + prefix + ".ready", "ready"); !s) return fail(s.error().text());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int k = 0; std::chrono::steady_clock::now() < end; ++k) {
    std::vector<storage::CleanedFileRecord> batch;
    batch.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      batch.push_back({.ID = strf("%s-%d-%d", prefix.c_str(), k, i),
                       .TaskID = task,
                       .FileName = strf("f%d.tmp", i),
                       .Path = strf("C:\\Users\\测试\\AppData\\Local\\Temp\\%s\\f%d.tmp", prefix.c_str(), i),
                       .Size = i,
                       .Category = strf("%s-%d", prefix.c_str(), k)});
    if (auto s = (*h)->InsertCleanedFilesBatch(batch); !s) return fail("batch: " + s.error().text());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kelvaro::testutil::programArgs(argc, argv);
  std::string self = kelvaro::base::asciiLower(kelvaro::base::path::baseName(args.empty() ? "" : args[0]));
  if (kelvaro::base::endsWith(self, ".exe")) self.resize(self.size() - 4);
  if (self == "explorer" || self == "xdg-open") {
    std::string lines;
    for (size_t i = 1; i < args.size(); ++i) lines += args[i] + "\n";
    auto s = fs::writeFile(fs::getEnv("KELVARO_TEST_RECORD").value_or(""), lines);
    return s ? 0 : fail(s.error().text());
  }
  if (args.size() == 5 && args[1] == "batch-loop") return batchLoop(args[2], args[3], std::stoi(args[4]));
  if (args.size() == 3 && args[1] == "encrypt") {
    auto e = storage::encryptPath(args[2]);
    if (!e) return fail(e.error().text());
    std::printf("%s\n", e->c_str());
    return 0;
  }
  return fail("usage: batch-loop DB PREFIX N | encrypt TEXT");
}
