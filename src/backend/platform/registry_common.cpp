// The parts of the registry layer that are the same everywhere: the export through reg.exe into
// a private folder.
#include <chrono>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/registry.h"
#include "backend/platform/system.h"

namespace kelvaro::platform::registry {
namespace detail {
// A new, empty folder with an unpredictable name inside the user's temporary folder, that only
// this user may open. Made by each platform.
base::Result<std::string> makePrivateDir();
}  // namespace detail

namespace {

// A large HKLM key exports in well under a minute; a reg that hangs must not hold the call.
constexpr std::chrono::seconds kExportTimeout{120};

base::Result<std::string> readBounded(const std::string& path) {
  auto f = fs::ReadOnlyFile::open(path);
  if (!f) return std::unexpected(f.error());
  auto size = f->size();
  if (!size) return std::unexpected(size.error());
  if (*size > kMaxExportBytes)
    return base::fail(base::strf("%s: %llu bytes is more than an export may hold", path.c_str(),
                                 static_cast<unsigned long long>(*size)));
  std::string data(static_cast<size_t>(*size), '\0');
  auto got = f->readFullAt(0, data.data(), data.size());
  if (!got) return std::unexpected(got.error());
  data.resize(*got);
  return data;
}

}  // namespace

base::Result<std::string> exportKey(const std::string& keyPath) {
  const std::string what = "reg export " + keyPath;
  auto reg = system::programPath("reg.exe");
  if (!reg) return std::unexpected(base::wrap(what, reg.error()));
  auto dir = detail::makePrivateDir();
  if (!dir) return std::unexpected(base::wrap(what, dir.error()));
  const std::string file = base::path::join(*dir, "export.reg");

  auto result = [&]() -> base::Result<std::string> {
    process::RunOptions opts;
    opts.timeout = kExportTimeout;
    auto run = process::run(*reg, {"export", keyPath, file, "/y"}, opts);
    if (!run) return std::unexpected(run.error());
    if (run->exitCode != 0) return base::fail(base::strf("exit status %d", run->exitCode));
    return readBounded(file);
  }();
  (void)fs::removeFile(file);  // absent when reg failed early
  (void)fs::removeEmptyDir(*dir);
  if (!result) return std::unexpected(base::wrap(what, result.error()));
  return result;
}

}  // namespace kelvaro::platform::registry
