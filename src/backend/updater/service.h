// The self-update service the page calls: the program's version, whether it is a store package,
// the update description fetched from a URL the page gives, the download of the new executable
// into the temporary folder, and the hand-over to a script that replaces the program once it
// has exited and starts the new one. The page supplies both URLs; no versions are compared here.
//
// Only a program signed by our own publisher is installed: when the running program is signed,
// the update must carry a valid signature whose signer has the same subject; a development
// build (unsigned) takes any valid signature and logs that it did. The checked file is copied,
// while held so nobody can change it, into an "update" folder beside the executable that only
// administrators can change, checked again there, and that copy is what the script installs.
// The script moves the old executable aside and puts it back when the copy fails.
//
// Threads: any method may be called from several threads at once. One download runs at a time
// (a second is refused while one runs); its progress is read from any thread. CheckForUpdate
// blocks up to 15 s on the network, DownloadUpdate up to 600 s; ApplyUpdate blocks on the
// signature checks and the copy, and starts the script without waiting for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"

namespace kelvaro::updater {

// The program's version, fixed at build time.
inline constexpr const char* kVersion = "2.5.0";

// Both the update description's wire form and what the page gets back.
struct UpdateInfo {
  std::string Version{};
  std::string URL{};
  int64_t SizeBytes = 0;
  std::string Changelog{};

  bool operator==(const UpdateInfo&) const = default;
};
void to_json(nlohmann::json& j, const UpdateInfo& u);

// One JSON value from the start of body (what follows it is ignored), read as an UpdateInfo:
// members missing or null keep their zero value, unknown members are ignored, a member of the
// wrong type fails.
base::Result<UpdateInfo> decodeUpdateInfo(std::string_view body);

// The running download as the page shows it; Total is 0 when the server gave no length.
struct DownloadProgress {
  uint64_t Received = 0;
  uint64_t Total = 0;
  bool Running = false;
};
void to_json(nlohmann::json& j, const DownloadProgress& p);

// The paths the update script works on.
struct ScriptPaths {
  std::string Executable;  // the program to replace
  std::string Aside;       // where the old program waits until the new one is in place
  std::string Update;      // the checked copy of the new program
  std::string Script;      // the script itself, which removes itself at the end
  std::string Chcp;        // the system's chcp.com and timeout.exe, by full path
  std::string Timeout;
};
// The script's text (UTF-8, lines ending in "\n"). Every path stands in double quotes with each
// "%" doubled, so no path can expand into anything; a path that holds a double quote or a line
// break cannot be written safely and is refused.
base::Result<std::string> updateScript(const ScriptPaths& paths);

// Names inside the temporary folder and the update folder.
inline constexpr const char* kDownloadName = "Kelvaro_Update.exe";
inline constexpr const char* kScriptName = "Kelvaro_Update.bat";
inline constexpr const char* kUpdateFolder = "update";
inline constexpr const char* kSignatureRefused = "更新文件签名验证失败";

class Service {
 public:
  struct Options {
    // The running program's file: what gets replaced, and whose signer the update must share.
    std::function<base::Result<std::string>()> executablePath;
    std::function<bool()> packaged;
    // The script gets a console window of its own (its failure branch waits for a key). Tests
    // start it without one: its input is then the null device, so that wait ends at once.
    bool scriptWindow = true;
  };

  Service();
  explicit Service(Options options);

  std::string GetVersion();
  bool IsPackaged();
  base::Result<UpdateInfo> CheckForUpdate(const std::string& url);
  // The full path of the downloaded file.
  base::Result<std::string> DownloadUpdate(const std::string& url);
  DownloadProgress GetDownloadProgress();
  base::Status ApplyUpdate(const std::string& path);

  // ApplyUpdate, answering the script's process id.
  base::Result<int64_t> applyUpdate(const std::string& path);

 private:
  Options options_;
  std::mutex downloadMu_;  // held by the one running download
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> downloading_{false};
};

}  // namespace kelvaro::updater
