#include "backend/rules/resolve.h"

#include <algorithm>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"
#include "backend/platform/known_folders.h"
#include "backend/platform/registry.h"
#include "backend/platform/system.h"
#include "backend/scanner/classifier.h"

namespace kelvaro::rules {
namespace {

namespace fs = platform::fs;
namespace bpath = base::path;

bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The native elements of a path after its variables were expanded ("C:\a\b" gives "C:\", "a",
// "b"; "/x/y" gives "/", "x", "y").
std::vector<std::string> elements(const std::string& p) {
  std::vector<std::string> out;
  std::string_view vol = bpath::volumeName(p);
  size_t i = vol.size();
  if (!vol.empty()) {
    out.emplace_back(std::string(vol) + bpath::kSeparator);
  } else if (!p.empty() && bpath::isSeparator(p[0])) {
    out.emplace_back(1, bpath::kSeparator);
  }
  while (i < p.size()) {
    while (i < p.size() && bpath::isSeparator(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !bpath::isSeparator(p[j])) ++j;
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// Paths matching a native path whose elements may hold wildcards. Only real folders are entered
// (links never); the last element may match files too when lastMayBeFile. Stops after `limit`
// matches, setting overflow.
std::vector<std::string> expandWildcards(const std::string& p, bool lastMayBeFile, size_t limit, bool& overflow) {
  auto parts = elements(p);
  if (parts.empty()) return {};
  std::vector<std::string> current{parts[0]};
  for (size_t k = 1; k < parts.size() && !current.empty(); ++k) {
    bool last = k + 1 == parts.size();
    std::vector<std::string> next;
    for (const auto& folder : current) {
      if (!hasWildcard(parts[k])) {
        next.push_back(bpath::join(folder, parts[k]));
        continue;
      }
      auto listed = fs::listDir(folder, /*followLink=*/false, fs::ListDetail::FilesOnly);
      if (!listed) continue;
      for (const auto& e : *listed) {
        if (!(e.isDir() || (last && lastMayBeFile && e.isRegular()))) continue;
        if (!wildcardMatch(parts[k], e.name)) continue;
        if (next.size() >= limit) {
          overflow = true;
          return {};
        }
        next.push_back(bpath::join(folder, e.name));
      }
    }
    current = std::move(next);
  }
  return current;
}

std::string lowerClean(std::string_view p) { return base::lowerUtf8(bpath::clean(p)); }

bool isVolumeRoot(const std::string& p) {
  std::string c = bpath::clean(p);
  std::string_view vol = bpath::volumeName(c);
  std::string_view rest = std::string_view(c).substr(vol.size());
  return rest.empty() || (rest.size() == 1 && bpath::isSeparator(rest[0]));
}

std::optional<std::string> refusal(const std::string& folder, const Environment& env) {
  if (isVolumeRoot(folder)) return "不清理驱动器根目录: " + folder;
  if (scanner::IsProtectedPath(folder) || scanner::IsSystemProtected(folder) ||
      platform::system::isOperatingSystemFolder(folder))
    return "不清理受保护的文件夹: " + folder;
  std::string lower = lowerClean(folder);
  for (const auto& [name, folders] : env.variables) {
    if (!base::asciiLower(name).starts_with("userprofile")) continue;
    for (const auto& profile : folders) {
      // The profile itself, and the folder holding every profile, hold the user's own files.
      if (lower == lowerClean(profile) || lower == lowerClean(bpath::dirName(bpath::clean(profile))))
        return "不清理用户文件夹本身: " + folder;
    }
  }
  return std::nullopt;
}

const std::vector<std::string>* variable(const Environment& env, std::string_view name) {
  for (const auto& [k, v] : env.variables) {
    if (base::asciiLower(k) == base::asciiLower(name)) return &v;
  }
  return nullptr;
}

// Folders of the browsers the built-in detection knows.
std::optional<std::string> specialDetectPath(std::string_view id) {
  std::string lower = base::asciiLower(id);
  if (lower == "det_chrome") return "%LocalAppData%\\Google\\Chrome\\User Data";
  if (lower == "det_mozilla") return "%AppData%\\Mozilla\\Firefox";
  if (lower == "det_thunderbird") return "%AppData%\\Thunderbird";
  if (lower == "det_opera") return "%AppData%\\Opera Software";
  return std::nullopt;
}

bool anyExists(std::string_view rulePath, const Environment& env) {
  for (const auto& p : expandVariables(rulePath, env)) {
    bool overflow = false;
    if (hasWildcard(p)) {
      if (!expandWildcards(p, true, 1, overflow).empty() || overflow) return true;
    } else if (fs::lstat(p)) {
      return true;
    }
  }
  return false;
}

bool registryKeyExists(const std::string& key) {
  using platform::registry::Root;
  auto split = splitHive(key);
  if (!split) return false;
  static constexpr Root kRoots[] = {Root::CurrentUser, Root::LocalMachine, Root::ClassesRoot, Root::Users};
  return platform::registry::open(kRoots[static_cast<int>(split->first)], std::string(split->second),
                                  platform::registry::kRead)
      .has_value();
}

bool registryValueExists(const std::string& key, const std::string& value) {
  using platform::registry::Root;
  auto split = splitHive(key);
  if (!split) return false;
  static constexpr Root kRoots[] = {Root::CurrentUser, Root::LocalMachine, Root::ClassesRoot, Root::Users};
  auto k = platform::registry::open(kRoots[static_cast<int>(split->first)], std::string(split->second),
                                    platform::registry::kRead);
  return k && k->hasValue(value);
}

constexpr std::string_view kShortRoots[] = {"HKCU", "HKLM", "HKCR", "HKU"};  // by Hive

// The key with its short root name and each element as written; nullopt for a key the reader
// would not have taken.
std::optional<std::pair<Hive, std::vector<std::string_view>>> registryElements(std::string_view key) {
  auto split = splitHive(key);
  if (!split) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = split->second;
  for (size_t i = 0; i <= rest.size();) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    parts.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return std::make_pair(split->first, std::move(parts));
}

std::string shortKey(std::string_view key) {
  auto split = splitHive(key);
  if (!split) return std::string(key);
  return std::string(kShortRoots[static_cast<int>(split->first)]) + "\\" + std::string(split->second);
}

// Whether `key` is `folder` or lies below it, without regard to case.
bool keyWithin(const std::string& key, const std::string& folder) {
  const std::string k = base::lowerUtf8(key), f = base::lowerUtf8(folder);
  return k == f || (k.size() > f.size() && k.starts_with(f) && k[f.size()] == '\\');
}

bool osMatches(const OsRange& r, std::pair<int, int> v) {
  if (r.min && v < *r.min) return false;
  if (r.max && v > *r.max) return false;
  return true;
}

}  // namespace

std::optional<std::string> registryRefusal(const RegKey& k) {
  auto parsed = registryElements(k.key);
  if (!parsed) return "注册表路径必须以 HKCU、HKLM、HKCR 或 HKU 开头: " + k.key;
  const auto& [hive, parts] = *parsed;
  if (k.key.size() > kMaxRegistryPathBytes) return "注册表路径过长: " + k.key.substr(0, 64) + "…";
  if (k.value.size() > kMaxRegistryValueBytes) return "注册表值名过长: " + k.value.substr(0, 64) + "…";
  for (std::string_view p : parts) {
    if (p.empty()) return "注册表路径含空的项名: " + k.key;
    if (p == "." || p == "..") return "注册表路径不能含 . 或 .. : " + k.key;
    if (base::path::utf16Units(p) > 255) return "注册表项名过长: " + k.key;
  }
  const size_t depth = parts.size() - (hive == Hive::kUsers ? 1 : 0);
  if (depth < (k.value.empty() ? kMinWholeKeyDepth : 1)) return "不删除离根这么近的注册表项: " + k.key;
  if (hive == Hive::kLocalMachine) {
    for (std::string_view system : {"system", "sam", "security", "hardware", "bcd00000000"})
      if (base::asciiLower(parts[0]) == system) return "不删除系统配置中的注册表项: " + k.key;
  }
  return std::nullopt;
}

std::vector<std::string> expandVariables(std::string_view rulePath, const Environment& env) {
  std::vector<std::string> out{""};
  size_t i = 0;
  while (i < rulePath.size()) {
    size_t pct = rulePath.find('%', i);
    std::string_view literal = rulePath.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i);
    for (auto& o : out) o += literal;
    if (pct == std::string_view::npos) break;
    size_t end = rulePath.find('%', pct + 1);
    if (end == std::string_view::npos) return {};
    const auto* folders = variable(env, rulePath.substr(pct + 1, end - pct - 1));
    if (!folders || folders->empty()) return {};
    std::vector<std::string> grown;
    for (const auto& o : out) {
      for (const auto& f : *folders) grown.push_back(o + f);
    }
    out = std::move(grown);
    i = end + 1;
  }
  for (auto& o : out) {
    for (auto& c : o) {
      if (c == '\\' || c == '/') c = bpath::kSeparator;
    }
    o = bpath::clean(o);
  }
  // In the variables' own order, each path once.
  std::vector<std::string> unique;
  for (auto& o : out) {
    if (std::find(unique.begin(), unique.end(), o) == unique.end()) unique.push_back(std::move(o));
  }
  return unique;
}

Resolved resolve(const Entry& e, const Environment& env) {
  Resolved r;
  if (!e.specialDetect.empty() && !specialDetectPath(e.specialDetect)) {
    r.available = false;
    r.reason = "不支持的 SpecialDetect: " + e.specialDetect;
    return r;
  }
  bool osOk = !e.detectOs || osMatches(*e.detectOs, env.osVersion);
  bool anyDetect = !e.detectKeys.empty() || !e.detectFiles.empty() || !e.specialDetect.empty();
  bool found = !anyDetect;
  for (const auto& k : e.detectKeys) {
    if (!found && env.registryKeyExists && env.registryKeyExists(k)) found = true;
  }
  for (const auto& f : e.detectFiles) {
    if (!found && anyExists(f, env)) found = true;
  }
  if (!found && !e.specialDetect.empty()) found = anyExists(*specialDetectPath(e.specialDetect), env);
  r.detected = osOk && found;

  for (const auto& key : e.fileKeys) {
    bool overflow = false;
    std::vector<std::string> folders;
    for (const auto& p : expandVariables(key.folder, env)) {
      auto more = hasWildcard(p) ? expandWildcards(p, false, kMaxTargetsPerKey - folders.size(), overflow)
                                 : std::vector<std::string>{p};
      if (overflow) break;
      folders.insert(folders.end(), more.begin(), more.end());
    }
    if (overflow) {
      r.refused.push_back({key.line, "通配符匹配的文件夹超过 " + std::to_string(kMaxTargetsPerKey) + " 个"});
      continue;
    }
    std::vector<ScanTarget> accepted;
    std::optional<std::string> why;
    for (const auto& f : folders) {
      if ((why = refusal(f, env))) break;
      // Only a real folder is scanned: a file, a link or nothing at all there names nothing.
      auto info = fs::lstat(f);
      if (!info || !info->isDir()) continue;
      accepted.push_back({key.line, f, key.patterns, key.recurse, key.removeSelf});
    }
    // A key naming one forbidden place is wrong as a whole: none of its folders is used.
    if (why) {
      r.refused.push_back({key.line, *why});
      continue;
    }
    r.targets.insert(r.targets.end(), accepted.begin(), accepted.end());
  }
  for (const auto& k : e.regKeys) {
    if (auto why = registryRefusal(k)) {
      r.refused.push_back({k.line, *why});
      continue;
    }
    RegistryTarget t{k.line, shortKey(k.key), k.value};
    // An exclusion keeps what it names: a value or key it names is not taken, and a whole key
    // holding something it names is not taken at all.
    bool excluded = false, holdsExcluded = false;
    for (const auto& x : e.excludes) {
      if (x.kind != ExcludeKey::Kind::kRegistry) continue;
      const std::string place = shortKey(x.location);
      if (keyWithin(t.key, place) && (x.value.empty() || (base::lowerUtf8(place) == base::lowerUtf8(t.key) &&
                                                          base::lowerUtf8(x.value) == base::lowerUtf8(t.value))))
        excluded = true;
      else if (t.value.empty() && keyWithin(place, t.key))
        holdsExcluded = true;
    }
    if (excluded) continue;
    if (holdsExcluded) {
      r.refused.push_back({k.line, "注册表项含有 ExcludeKey 排除的内容，不整项删除: " + t.key});
      continue;
    }
    const bool present = t.value.empty() ? env.registryKeyExists && env.registryKeyExists(t.key)
                                         : env.registryValueExists && env.registryValueExists(t.key, t.value);
    if (present) r.registry.push_back(std::move(t));
  }
  for (const auto& x : e.excludes) {
    if (x.kind == ExcludeKey::Kind::kRegistry) continue;
    for (const auto& p : expandVariables(x.location, env)) {
      bool overflow = false;
      auto folders =
          hasWildcard(p) ? expandWildcards(p, false, kMaxTargetsPerKey, overflow) : std::vector<std::string>{p};
      for (auto& f : folders) r.exclusions.push_back({f, x.patterns, x.kind == ExcludeKey::Kind::kPath});
    }
  }
  return r;
}

bool isExcluded(const Resolved& r, std::string_view filePath) {
  std::string lower = lowerClean(filePath);
  std::string parent = lowerClean(bpath::dirName(lower));
  std::string name = bpath::baseName(filePath);
  for (const auto& x : r.exclusions) {
    std::string folder = lowerClean(x.folder);
    bool inside;
    if (x.subtree) {
      std::string prefix = folder;
      if (!prefix.empty() && !bpath::isSeparator(prefix.back())) prefix += bpath::kSeparator;
      inside = parent == folder || lower.starts_with(prefix);
    } else {
      inside = parent == folder;
    }
    if (!inside) continue;
    if (x.patterns.empty()) return true;
    for (const auto& pat : x.patterns) {
      if (wildcardMatch(pat, name)) return true;
    }
  }
  return false;
}

Environment currentEnvironment() {
  using platform::KnownFolder;
  Environment env;
  auto add = [&](std::string name, std::initializer_list<KnownFolder> ids) {
    std::vector<std::string> folders;
    for (auto id : ids) {
      if (auto f = platform::knownFolder(id);
          f && !f->empty() && std::find(folders.begin(), folders.end(), *f) == folders.end())
        folders.push_back(*f);
    }
    if (!folders.empty()) env.variables[std::move(name)] = std::move(folders);
  };
  add("AppData", {KnownFolder::kRoamingAppData});
  add("LocalAppData", {KnownFolder::kLocalAppData});
  add("LocalLowAppData", {KnownFolder::kLocalLowAppData});
  add("CommonAppData", {KnownFolder::kProgramData});
  add("UserProfile", {KnownFolder::kProfile});
  add("Documents", {KnownFolder::kDocuments});
  add("Music", {KnownFolder::kMusic});
  add("Pictures", {KnownFolder::kPictures});
  add("Video", {KnownFolder::kVideos});
  add("ProgramFiles", {KnownFolder::kProgramFiles, KnownFolder::kProgramFilesX86});
  add("CommonProgramFiles", {KnownFolder::kProgramFilesCommon, KnownFolder::kProgramFilesCommonX86});
  add("WinDir", {KnownFolder::kWindows});
  add("SystemRoot", {KnownFolder::kWindows});
  add("Public", {KnownFolder::kPublic});
  if (auto win = platform::knownFolder(KnownFolder::kWindows); win && !bpath::volumeName(*win).empty())
    env.variables["SystemDrive"] = {std::string(bpath::volumeName(*win))};
  env.osVersion = platform::windowsVersion();
  env.registryKeyExists = registryKeyExists;
  env.registryValueExists = registryValueExists;
  return env;
}

}  // namespace kelvaro::rules
