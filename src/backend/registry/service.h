// The registry cleaner service the page calls. Scan lists stale entries of four fixed registry
// lists (recent documents, the Run dialog's history, program display names, shared-library
// counters) as RegIssue records; CleanIssues scans again, keeps the chosen ids, writes a .reg
// backup of the keys that hold them when asked, and deletes the chosen values. An id is a
// scanner prefix plus the value's name: the only thing the page sends back.
//
// Threads: the service keeps no state; the window shell may call it from several threads at
// once. Only the choice of a backup's file name is serialised (one process-wide lock), so two
// cleans never write one file. Scan blocks on registry reads and one file status query per
// MuiCache and SharedDlls value; CleanIssues also waits for one reg.exe export per key backed up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"
#include "backend/platform/registry.h"

namespace kelvaro::registry {

struct RegIssue {
  std::string ID{};
  std::string Path{};   // the key, with its short root name ("HKCU\\Software\\...")
  std::string Key{};    // the value's name inside that key
  std::string Value{};  // what the page shows as the value's content
  std::string Issue{};
  std::string Severity{};  // "safe", "low" or "medium"
  int64_t SizeBytes = 0;
};
void to_json(nlohmann::json& j, const RegIssue& r);
void from_json(const nlohmann::json& j, RegIssue& r);

struct RegCleanResult {
  int IssuesRemoved = 0;
  int IssuesSkipped = 0;
  std::string BackupPath{};
  std::vector<std::string> Errors{};  // sent as [] when empty
};
void to_json(nlohmann::json& j, const RegCleanResult& r);

// The key path with the long root name that reg.exe expects ("hkcu\\X" gives
// "HKEY_CURRENT_USER\\X"); a path without a backslash or with another root comes back unchanged.
std::string convertToRegPath(std::string_view path);
// Deletes the value issue.Key under the key issue.Path (short root name).
base::Status deleteRegistryEntry(const RegIssue& issue);

// The first line of a backup file; each key's export follows it without a header of its own.
inline constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";
// The body of one key's export (what follows reg's header: "[KEY]" and the rest) as UTF-16LE
// bytes, from the bytes reg wrote. Fails unless they are UTF-16LE with a byte-order mark, begin
// with the header line and an empty line, and then export exactly `longKeyPath`.
base::Result<std::string> exportBody(std::string_view regFile, std::string_view longKeyPath);

class Service {
 public:
  // One of the lists: its root and the key path below it.
  struct Location {
    platform::registry::Root root;
    std::string path;
  };
  struct Options {
    // Where the four lists live, in scan order; tests point them at keys of their own.
    Location recentDocs{platform::registry::Root::CurrentUser,
                        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs"};
    Location runMRU{platform::registry::Root::CurrentUser,
                    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU"};
    Location muiCache{platform::registry::Root::CurrentUser,
                      "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache"};
    Location sharedDlls{platform::registry::Root::LocalMachine,
                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls"};
    // Called before each scanner with its name; tests make it throw to show the fault guard.
    std::function<void(std::string_view scanner)> beforeScanner{};
    // One key's export as reg writes it; tests stand in for reg.exe.
    std::function<base::Result<std::string>(const std::string& longKeyPath)> exportKey = platform::registry::exportKey;
  };

  Service();
  explicit Service(Options opts);

  // The issues as a JSON array ([] when there are none). Fails only when a fault inside the
  // scan was caught: "扫描注册表时发生内部错误: <fault>".
  base::Result<nlohmann::json> Scan() const;
  // Removes the values of a fresh scan whose ids were chosen, after a backup when asked. Fails
  // only when that scan fails; every other problem is a line of the result's Errors.
  base::Result<RegCleanResult> CleanIssues(const std::vector<std::string>& ids, bool backup) const;

  // The scan as records, behind the same fault guard as Scan.
  base::Result<std::vector<RegIssue>> scanIssues() const;
  std::vector<RegIssue> scanRecentDocs() const;
  std::vector<RegIssue> scanRunMRU() const;
  std::vector<RegIssue> scanMuiCache() const;
  std::vector<RegIssue> scanSharedDLLs() const;

  // A key, or one value of it, that a community rule removes.
  struct RuleKey {
    std::string Path;   // the key with its short root name ("HKCU\\Software\\...")
    std::string Value;  // empty: the whole key with everything below it
  };
  // Backs up the keys that hold the given ones, always (a rule's keys never go without a backup
  // that restores them), then removes each whose key is in the written backup, as CleanIssues
  // does; the result's lines name a key as "path" or "path|value".
  RegCleanResult removeRuleKeys(const std::vector<RuleKey>& keys) const;

  // What a backup holds, by key path as the issues write it.
  struct BackupOutcome {
    std::set<std::string> saved;                // keys whose export is in the file
    std::map<std::string, std::string> failed;  // keys left out, with the reason
  };
  // Writes the backup of the issues' keys to `file`, replacing what it held. Fails only when
  // the file cannot be written.
  base::Result<BackupOutcome> exportRegistry(const std::vector<RegIssue>& issues, const std::string& file) const;

  // The folder backups go to: %LOCALAPPDATA%\Kelvaro\backups\registry (relative to the working
  // folder when the variable is unset or empty).
  static std::string backupFolder();

 private:
  // Writes the backup of the selected issues' keys into a fresh file of the backup folder; the
  // keys it holds, or none with the failure as a line of the result.
  BackupOutcome backUp(const std::vector<RegIssue>& selected, RegCleanResult& result) const;

  const Options opts_;
};

}  // namespace kelvaro::registry
