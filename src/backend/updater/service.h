// The self-update service the page calls: the program's version, whether it is a store package,
// the update description fetched from a URL the page gives, the download of the new executable,
// and the hand-over to a script that replaces the program once it has exited and starts the new
// one. The page supplies both URLs.
//
// An update is bound to its description. Both travel over https only (plain http only to a
// loopback address, which is how tests serve them). The download must be the file the last
// checked description names: its URL, its size exactly when the description gives one (reading
// stops past it), its SHA-256 when given; a description with neither size nor hash is refused.
// The download goes to a fresh, exclusively created file in an update folder under the data
// folder that only administrators can see; a failed download leaves nothing behind. Nothing
// older or equal is ever installed: the description's version and the file's own version
// resource must be newer than this program, whoever asks, and a file downloaded here must carry
// the version its description offered.
//
// Only a program signed by our own publisher is installed: when the running program is signed,
// the update must carry a valid signature (revocation checked along the whole chain) whose
// signer has the same issuer and subject; a development build (unsigned) takes any valid
// signature and logs that it did. The checked file is copied, while held so nobody can change
// it, into an "update" folder beside the executable that only administrators can change, checked
// again there, and that copy is what the script installs. The script runs as "cmd.exe /d /v:off
// /c" from the system folder, and moves the old executable aside and puts it back when the copy
// fails.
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
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"
#include "backend/platform/codesign.h"

namespace kelvaro::updater {

// The program's version, stamped by the build (KELVARO_VERSION, the project's version unless the
// build names another).
#ifndef KELVARO_VERSION
#error "KELVARO_VERSION is set by the build"
#endif
inline constexpr const char* kVersion = KELVARO_VERSION;

// A release version: one to four numbers separated by dots, each at most 65535, after an
// optional "v"; missing parts are 0. Anything else ("2.5.0-beta", "2.5.0+build", "2.5.x") is no
// release: nullopt, and never newer than anything.
std::optional<platform::codesign::FileVersion> parseVersion(std::string_view text);

// Both the update description's wire form and what the page gets back. Sha256 is the file's
// digest in lower-case hexadecimal, "" when the description gives none (older descriptions).
struct UpdateInfo {
  std::string Version{};
  std::string URL{};
  int64_t SizeBytes = 0;
  std::string Changelog{};
  std::string Sha256{};

  bool operator==(const UpdateInfo&) const = default;
};
void to_json(nlohmann::json& j, const UpdateInfo& u);

// One JSON value from the start of body (what follows it is ignored), parsed within bounds and
// read as an UpdateInfo: members missing or null keep their zero value, unknown members are
// ignored; a member of the wrong type, a negative size or a "sha256" that is not 64 hexadecimal
// digits fails.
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

// Names inside the update folders.
inline constexpr const char* kDownloadName = "Kelvaro_Update.exe";
inline constexpr const char* kDownloadPrefix = "Kelvaro_Update_";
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
    // Where downloads go; "": "update" in the data folder (platform::fs::userDataDir()/Kelvaro).
    std::string downloadFolder{};
  };

  Service();
  explicit Service(Options options);

  std::string GetVersion();
  bool IsPackaged();
  // Also remembers the description for DownloadUpdate.
  base::Result<UpdateInfo> CheckForUpdate(const std::string& url);
  // Downloads the file the last checked description names; answers its full path.
  base::Result<std::string> DownloadUpdate(const std::string& url);
  DownloadProgress GetDownloadProgress();
  base::Status ApplyUpdate(const std::string& path);

  // ApplyUpdate, answering the script's process id.
  base::Result<int64_t> applyUpdate(const std::string& path);

 private:
  std::string downloadFolder() const;

  Options options_;
  std::mutex downloadMu_;  // held by the one running download
  std::mutex stateMu_;     // guards offered_ and downloaded_
  std::optional<UpdateInfo> offered_;
  struct Downloaded {
    std::string path;
    platform::codesign::FileVersion version;  // the description's
  };
  std::optional<Downloaded> downloaded_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> downloading_{false};
};

}  // namespace kelvaro::updater
