// The community rules service the page calls: keeps the rule files the user added (copies in
// the data folder's rules/ folder), lists their entries with what each names on this machine,
// remembers which entries the user ticked, gives the scanner the folders of the entries a scan
// asks for and the cleaner the folders that go once emptied, and hands an entry's registry keys
// to the registry cleaner. Nothing is downloaded: a file arrives only as the text the page read
// from the file the user picked.
//
// Threads: every method may be called from any thread; one mutex guards the parsed files.
// GetRuleEntries, ruleRoots and removeSelfFolders read the file system and the registry
// (detection, wildcard folders, keys present) and block on them; AddRuleFile parses up to 16 MiB
// and writes one file; CleanRuleRegistry waits for one reg.exe export per key backed up.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/base/error.h"
#include "backend/registry/service.h"
#include "backend/rules/resolve.h"
#include "backend/rules/winapp2.h"
#include "backend/scanner/scanner.h"

namespace kelvaro::rules {

inline constexpr size_t kMaxRuleFiles = 64;
inline constexpr size_t kMaxProblemsShown = 200;

struct RuleFileSummary {
  std::string Name;               // the kept copy's file name
  int64_t Entries = 0;            // entries read without problems
  std::vector<Problem> Problems;  // the first kMaxProblemsShown, in line order
  int64_t MoreProblems = 0;       // beyond those
};
void to_json(nlohmann::json& j, const RuleFileSummary& s);
void to_json(nlohmann::json& j, const Problem& p);

struct RuleEntryInfo {
  std::string ID;  // "rule:" and the entry's name: its category id in scans
  std::string Name, Group, File, Warning;
  bool Available = true;
  std::string Reason;  // why not available
  bool Detected = false;
  bool Enabled = false;              // ticked by the user
  std::vector<std::string> Folders;  // what a scan of it walks
  std::vector<std::string> Refused;  // keys refused here, "line N: why"
  // The registry keys and values it removes that are here now ("key" or "key|value").
  std::vector<std::string> RegistryKeys;
};
void to_json(nlohmann::json& j, const RuleEntryInfo& e);

class Service {
 public:
  struct Config {
    std::string folder;  // the kept files; created when the first file is added
    // The ticked entries, stored as a JSON list of ids; an empty text means none.
    std::function<base::Result<std::string>()> loadChoice;
    std::function<base::Status(const std::string&)> saveChoice;
    std::function<Environment()> environment = currentEnvironment;
    // The registry cleaner's backup-then-remove of rule keys; empty: nothing is removed.
    std::function<registry::RegCleanResult(const std::vector<registry::Service::RuleKey>&)> removeRegistryKeys;
  };
  explicit Service(Config config);

  // Methods the page calls.
  // Keeps a copy of a rule file under a name made from `name` (its last element, only letters,
  // digits, '.', '-' and '_', ending in ".ini"; made unique). Refused: a text that fails as a
  // whole (size, sections, encoding), one without any usable entry, or more than kMaxRuleFiles.
  base::Result<RuleFileSummary> AddRuleFile(const std::string& name, const std::string& content);
  base::Result<std::vector<RuleFileSummary>> GetRuleFiles();
  // Removes a kept file; its entries leave the choice. A name not kept: an error.
  base::Status RemoveRuleFile(const std::string& name);
  // Every entry of every kept file (the first of each name; later ones are problems of their
  // file), with detection and folders resolved now.
  base::Result<std::vector<RuleEntryInfo>> GetRuleEntries();
  // Ticks or unticks an entry; an unknown id is an error.
  base::Status SetRuleEnabled(const std::string& id, bool enabled);
  // Removes the registry keys and values of an entry that the page showed (as RegistryKeys
  // gives them) and that the entry still names here now, after a backup of their keys that
  // restores them. An unknown entry, or one not available or detected here, is an error.
  base::Result<registry::RegCleanResult> CleanRuleRegistry(const std::string& id, const std::vector<std::string>& keys);

  // For the scanner: the folders of the given entries that are available and detected here.
  std::vector<scanner::RuleRoot> ruleRoots(const std::vector<std::string>& ids);
  // For the cleaner: the folders of the given entries' REMOVESELF keys (entries available and
  // detected here), by id, and every folder the rules' variables stand for, which never go
  // themselves whatever a rule says.
  struct RemoveSelfFolders {
    std::map<std::string, std::vector<std::string>> roots;
    std::vector<std::string> keep;
  };
  RemoveSelfFolders removeSelfFolders(const std::vector<std::string>& ids);

 private:
  struct Loaded {
    std::string file;
    Entry entry;
  };
  struct CachedFile {
    uint64_t size = 0;
    int64_t modTime = 0;
    RuleFile parsed;
  };
  // Reads the kept files (parsed again only when changed); entries by id. Caller holds mu_.
  base::Result<std::map<std::string, Loaded>> loadLocked(std::vector<RuleFileSummary>* summaries);
  base::Result<std::vector<std::string>> choiceLocked();

  Config config_;
  std::mutex mu_;
  std::map<std::string, CachedFile> cache_;  // by file name
};

}  // namespace kelvaro::rules
