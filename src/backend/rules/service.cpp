/*
 * Keeps rule files in one folder and turns their entries into what the page, the scanner and the
 * cleaner ask for. The folder is the source of truth: the public methods work from a fresh
 * loadLocked call, which lists it again and reuses cached parses. An entry's id is a fixed prefix
 * plus its name, and that id links the listing, the stored choice, the scan roots and the registry
 * cleaning. The methods that resolve entries copy what they need under the lock and then resolve
 * without it, so their answer reflects the folder as it was when loaded.
 */
#include "backend/rules/service.h"

#include <algorithm>
#include <memory>

#include "backend/base/json.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/scanner/classifier.h"

namespace kelvaro::rules {
namespace {

namespace fs = platform::fs;
using base::Result;
using base::Status;
using nlohmann::json;

// The name must be longer than the extension, so a file called just ".ini" does not count.
bool isIni(std::string_view name) {
  return name.size() > 4 && base::asciiLower(name.substr(name.size() - 4)) == ".ini";
}

// A safe file name for a kept copy: the last element of what the user picked, reduced to
// letters, digits, '.', '-' and '_' (no separators, drive letters or reserved device names).
std::string keptName(std::string_view picked) {
  // Both separators count whatever the platform, so "C:\tmp\My Rules.INI" is cut to "My Rules.INI"
  // and ends up as "user-My_Rules.ini".
  size_t slash = picked.find_last_of("\\/");
  if (slash != std::string_view::npos) picked.remove_prefix(slash + 1);
  if (isIni(picked)) picked.remove_suffix(4);
  std::string stem;
  for (char c : picked) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    stem.push_back(ok ? c : '_');
    // Counts bytes, not characters: each byte of a multi-byte UTF-8 character becomes its own '_'.
    if (stem.size() >= 48) break;
  }
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  while (!stem.empty() && stem.front() == '.') stem.erase(stem.begin());
  // A picked name made only of dots, or an empty one, leaves nothing after the trimming and
  // becomes "user-rules.ini".
  if (stem.empty()) stem = "rules";
  return "user-" + stem + ".ini";  // the prefix keeps CON, NUL and the like from being a name
}

std::string lineText(const Problem& p) {
  return p.line > 0 ? "第 " + std::to_string(p.line) + " 行: " + p.text : p.text;
}

}  // namespace

// The JSON library finds these overloads by argument type, so this one also converts the problem
// list inside a file summary, element by element.
void to_json(json& j, const Problem& p) { j = json{{"line", p.line}, {"text", p.text}}; }

void to_json(json& j, const RuleFileSummary& s) {
  j = json{{"name", s.Name}, {"entries", s.Entries}, {"problems", s.Problems}, {"moreProblems", s.MoreProblems}};
}

// The registryKeys texts come back from the page in CleanRuleRegistry and are compared there
// character for character, so they must go out unaltered.
void to_json(json& j, const RuleEntryInfo& e) {
  j = json{{"id", e.ID},           {"name", e.Name},         {"group", e.Group},
           {"file", e.File},       {"warning", e.Warning},   {"available", e.Available},
           {"reason", e.Reason},   {"detected", e.Detected}, {"enabled", e.Enabled},
           {"folders", e.Folders}, {"refused", e.Refused},   {"registryKeys", e.RegistryKeys}};
}

Service::Service(Config config) : config_(std::move(config)) {}

Result<std::map<std::string, Service::Loaded>> Service::loadLocked(std::vector<RuleFileSummary>* summaries) {
  std::map<std::string, Loaded> entries;
  auto listed = fs::listDir(config_.folder, /*followLink=*/false);
  if (!listed) {
    // The folder does not exist until a first file is added, so its absence means no rules rather
    // than a failure.
    if (listed.error().isNotFound()) return entries;
    return std::unexpected(base::wrap("读取规则文件夹失败", listed.error()));
  }
  std::map<std::string, CachedFile> kept;
  for (const auto& info : *listed) {
    if (!info.isRegular() || !isIni(info.name)) continue;
    RuleFileSummary summary{info.name, 0, {}, 0};
    CachedFile file{info.size, info.modTime, {}};
    // Equal size and modification time stand for unchanged content, which saves reading and
    // parsing the file on every call.
    if (auto it = cache_.find(info.name);
        it != cache_.end() && it->second.size == info.size && it->second.modTime == info.modTime) {
      // Moving empties the cached record. That holds up because nothing returns from the loop and
      // cache_ is replaced as a whole after it.
      file = std::move(it->second);
    } else if (info.size > kMaxRuleFileBytes) {
      file.parsed.problems.push_back({0, "规则文件超过 16 MiB"});
    } else if (auto text = fs::readFile(base::path::join(config_.folder, info.name)); !text) {
      file.parsed.problems.push_back({0, "读取失败: " + text.error().text()});
    } else if (auto parsed = parseWinapp2(*text); !parsed) {
      file.parsed.problems.push_back({0, parsed.error().text()});
    } else {
      file.parsed = std::move(*parsed);
    }
    // A copy, because the duplicates found below depend on the other files and must not enter the
    // cached parse. Once the file holding the first entry is removed, the next load accepts the
    // second one without parsing again.
    std::vector<Problem> problems = file.parsed.problems;
    for (const auto& e : file.parsed.entries) {
      std::string id = std::string(scanner::kRuleCategoryPrefix) + e.name;
      // The first file in listing order wins a name; a later entry with it is reported at its own
      // line and not counted in Entries.
      if (auto it = entries.find(id); it != entries.end()) {
        problems.push_back({e.line, "条目 " + e.name + " 与规则文件 " + it->second.file + " 中的条目同名，未采用"});
        continue;
      }
      entries.emplace(std::move(id), Loaded{info.name, e});
      ++summary.Entries;
    }
    if (summaries) {
      std::stable_sort(problems.begin(), problems.end(),
                       [](const Problem& a, const Problem& b) { return a.line < b.line; });
      if (problems.size() > kMaxProblemsShown) {
        summary.MoreProblems = static_cast<int64_t>(problems.size() - kMaxProblemsShown);
        problems.resize(kMaxProblemsShown);
      }
      summary.Problems = std::move(problems);
      summaries->push_back(std::move(summary));
    }
    kept.emplace(info.name, std::move(file));
  }
  cache_ = std::move(kept);  // files removed meanwhile leave the cache
  return entries;
}

// Returns the ticked ids as stored, including ones whose entry no longer exists; callers compare
// them with the loaded entries. Only a failing read is an error: no callback, no stored row or an
// empty text all give an empty list.
Result<std::vector<std::string>> Service::choiceLocked() {
  std::vector<std::string> ids;
  if (!config_.loadChoice) return ids;
  auto text = config_.loadChoice();
  if (!text) {
    if (text.error().isNoRows()) return ids;
    return std::unexpected(base::wrap("读取已选的规则条目失败", text.error()));
  }
  if (text->empty()) return ids;
  // Depth 2 is enough for a flat list of ids, and the size limit bounds the work on a stored text.
  auto parsed = base::parseBounded(*text, base::JsonLimits{.maxBytes = 8u << 20, .maxDepth = 2});
  if (!parsed || !parsed->is_array()) return ids;  // a damaged choice is no choice
  for (const auto& v : *parsed)
    if (v.is_string()) ids.push_back(v.get<std::string>());
  return ids;
}

Result<RuleFileSummary> Service::AddRuleFile(const std::string& name, const std::string& content) {
  // Parsed before the lock is taken, so a large or unusable text does not hold up other calls, and
  // nothing is written unless at least one entry is usable.
  auto parsed = parseWinapp2(content);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->entries.empty()) {
    std::string why = parsed->problems.empty() ? "" : "（" + lineText(parsed->problems.front()) + "）";
    return base::fail("规则文件中没有可用的条目" + why);
  }
  std::lock_guard lock(mu_);
  std::vector<RuleFileSummary> existing;
  if (auto loaded = loadLocked(&existing); !loaded) return std::unexpected(loaded.error());
  if (existing.size() >= kMaxRuleFiles)
    return base::fail("规则文件已达 " + std::to_string(kMaxRuleFiles) + " 个，请先移除不用的文件");
  std::string kept = keptName(name);
  // Compared without regard to case, since on Windows "user-A.ini" and "user-a.ini" are the same
  // file and the write would replace the kept one.
  auto taken = [&](const std::string& n) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const RuleFileSummary& s) { return base::asciiLower(s.Name) == base::asciiLower(n); });
  };
  if (taken(kept)) {
    // Numbering starts at 2: with "user-a.ini" taken, the next tries are "user-a-2.ini" and
    // "user-a-3.ini". It ends because the number of existing files was limited above.
    const std::string stem = kept.substr(0, kept.size() - 4);
    for (int i = 2;; ++i) {
      kept = stem + "-" + std::to_string(i) + ".ini";
      if (!taken(kept)) break;
    }
  }
  if (auto s = fs::createDirs(config_.folder); !s) return std::unexpected(base::wrap("创建规则文件夹失败", s.error()));
  if (auto s = fs::writeFile(base::path::join(config_.folder, kept), content); !s)
    return std::unexpected(base::wrap("保存规则文件失败", s.error()));
  // Loaded again so that the returned summary also reports entries whose names other files already
  // use, which parsing this text alone cannot show.
  std::vector<RuleFileSummary> now;
  if (auto loaded = loadLocked(&now); !loaded) return std::unexpected(loaded.error());
  for (auto& s : now)
    if (s.Name == kept) return s;
  return base::fail("保存规则文件失败: " + kept);
}

Result<std::vector<RuleFileSummary>> Service::GetRuleFiles() {
  std::lock_guard lock(mu_);
  std::vector<RuleFileSummary> out;
  if (auto loaded = loadLocked(&out); !loaded) return std::unexpected(loaded.error());
  return out;
}

Status Service::RemoveRuleFile(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<RuleFileSummary> files;
  auto before = loadLocked(&files);
  if (!before) return std::unexpected(before.error());
  // Only a name the listing gave: never a path the caller made up.
  if (std::none_of(files.begin(), files.end(), [&](const RuleFileSummary& s) { return s.Name == name; }))
    return base::fail("没有这个规则文件: " + name);
  if (auto s = fs::removeFile(base::path::join(config_.folder, name)); !s)
    return std::unexpected(base::wrap("移除规则文件失败", s.error()));
  // Loaded after the removal, so an id stays ticked when another kept file has an entry of the
  // same name.
  auto after = loadLocked(nullptr);
  auto choice = choiceLocked();
  // The file is already gone, so trouble with tidying the choice is not reported as a failed
  // removal. Ids left behind match no entry and are dropped by the next SetRuleEnabled.
  if (!after || !choice || !config_.saveChoice) return {};
  std::vector<std::string> kept;
  for (const auto& id : *choice)
    if (after->contains(id)) kept.push_back(id);
  if (kept.size() != choice->size()) return config_.saveChoice(json(kept).dump());
  return {};
}

Result<std::vector<RuleEntryInfo>> Service::GetRuleEntries() {
  std::map<std::string, Loaded> loaded;
  std::vector<std::string> choice;
  {
    std::lock_guard lock(mu_);
    auto l = loadLocked(nullptr);
    if (!l) return std::unexpected(l.error());
    loaded = std::move(*l);
    auto c = choiceLocked();
    if (!c) return std::unexpected(c.error());
    choice = std::move(*c);
  }
  // Detection reads the disk and the registry: outside the lock.
  const Environment env = config_.environment ? config_.environment() : Environment{};
  std::vector<RuleEntryInfo> out;
  out.reserve(loaded.size());
  for (const auto& [id, l] : loaded) {
    Resolved r = resolve(l.entry, env);
    RuleEntryInfo info;
    info.ID = id;
    info.Name = l.entry.name;
    info.Group = groupOf(l.entry);
    info.File = l.file;
    info.Warning = l.entry.warning;
    info.Available = r.available;
    info.Reason = r.reason;
    info.Detected = r.detected;
    info.Enabled = std::find(choice.begin(), choice.end(), id) != choice.end();
    for (const auto& t : r.targets) info.Folders.push_back(t.folder);
    for (const auto& p : r.refused) info.Refused.push_back(lineText(p));
    // Listed under the same condition that CleanRuleRegistry demands, so the page is not offered
    // keys it would then refuse to clean.
    if (r.available && r.detected)
      for (const auto& t : r.registry) info.RegistryKeys.push_back(t.text());
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const RuleEntryInfo& a, const RuleEntryInfo& b) {
    return a.Group != b.Group ? a.Group < b.Group : a.Name < b.Name;
  });
  return out;
}

Status Service::SetRuleEnabled(const std::string& id, bool enabled) {
  std::lock_guard lock(mu_);
  auto loaded = loadLocked(nullptr);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->contains(id)) return base::fail("没有这个规则条目: " + id);
  auto choice = choiceLocked();
  if (!choice) return std::unexpected(choice.error());
  std::vector<std::string> ids;
  // Rebuilds the list without this id and without ids that no longer exist, so ticking twice
  // stores it once. From [a, gone, b], enabling a saves [b, a] and disabling it saves [b].
  for (const auto& c : *choice)
    if (c != id && loaded->contains(c)) ids.push_back(c);
  if (enabled) ids.push_back(id);
  if (!config_.saveChoice) return base::fail("无法保存规则条目的选择");
  return config_.saveChoice(json(ids).dump());
}

Result<registry::RegCleanResult> Service::CleanRuleRegistry(const std::string& id,
                                                            const std::vector<std::string>& keys) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    auto loaded = loadLocked(nullptr);
    if (!loaded) return std::unexpected(loaded.error());
    auto it = loaded->find(id);
    if (it == loaded->end()) return base::fail("没有这个规则条目: " + id);
    entry = it->second.entry;
  }
  // Resolved again instead of relying on the earlier listing, because files, detection and present
  // keys may have changed since the page was drawn.
  const Environment env = config_.environment ? config_.environment() : Environment{};
  const Resolved r = resolve(entry, env);
  if (!r.available || !r.detected) return base::fail("规则条目在本机不可用: " + entry.name);
  // Only what the page showed, and only as the entry names it now: the page never names a key.
  std::vector<registry::Service::RuleKey> chosen;
  for (const auto& t : r.registry)
    if (std::find(keys.begin(), keys.end(), t.text()) != keys.end()) chosen.push_back({t.key, t.value});
  // Keys that no longer match are dropped silently; if none is left, the result is empty and not
  // an error.
  if (chosen.empty()) return registry::RegCleanResult{};
  if (!config_.removeRegistryKeys) return base::fail("无法删除注册表项");
  return config_.removeRegistryKeys(chosen);
}

std::vector<scanner::RuleRoot> Service::ruleRoots(const std::vector<std::string>& ids) {
  std::map<std::string, Loaded> loaded;
  {
    std::lock_guard lock(mu_);
    auto l = loadLocked(nullptr);
    // The return type carries no error, so an unreadable rules folder gives the scan no rule
    // folders at all.
    if (!l) return {};
    loaded = std::move(*l);
  }
  const Environment env = config_.environment ? config_.environment() : Environment{};
  std::vector<scanner::RuleRoot> roots;
  for (const auto& id : ids) {
    auto it = loaded.find(id);
    if (it == loaded.end()) continue;
    // Shared because the exclusion callbacks below outlive this call; each root of the entry holds
    // the same resolved data instead of a copy.
    auto r = std::make_shared<const Resolved>(resolve(it->second.entry, env));
    if (!r->available || !r->detected) continue;
    for (const auto& t : r->targets) {
      scanner::RuleRoot root;
      root.category = id;
      root.name = it->second.entry.name;
      root.folder = t.folder;
      root.recurse = t.recurse;
      // The patterns are copied into the callback, which therefore does not depend on the loaded
      // entries. A file name needs to match just one of them.
      root.matches = [patterns = t.patterns](std::string_view name) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return wildcardMatch(p, name); });
      };
      // Left unset when the entry has no exclusions. Unlike matches, it is given a path, since
      // exclusions can name folders.
      if (!r->exclusions.empty()) root.excluded = [r](std::string_view path) { return isExcluded(*r, path); };
      roots.push_back(std::move(root));
    }
  }
  return roots;
}

Service::RemoveSelfFolders Service::removeSelfFolders(const std::vector<std::string>& ids) {
  std::map<std::string, Loaded> loaded;
  {
    std::lock_guard lock(mu_);
    auto l = loadLocked(nullptr);
    if (!l) return {};
    loaded = std::move(*l);
  }
  const Environment env = config_.environment ? config_.environment() : Environment{};
  RemoveSelfFolders out;
  // Filled from every variable, whichever ids were asked for, so a rule cannot name one entry's
  // folder and escape the list through another.
  for (const auto& [name, folders] : env.variables) out.keep.insert(out.keep.end(), folders.begin(), folders.end());
  for (const auto& id : ids) {
    auto it = loaded.find(id);
    if (it == loaded.end()) continue;
    const Resolved r = resolve(it->second.entry, env);
    if (!r.available || !r.detected) continue;
    // An id gets a place in roots only once it has a folder to remove, so entries without such
    // keys are absent rather than empty.
    for (const auto& t : r.targets)
      if (t.removeSelf) out.roots[id].push_back(t.folder);
  }
  return out;
}

}  // namespace kelvaro::rules
