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

bool osMatches(const OsRange& r, std::pair<int, int> v) {
  if (r.min && v < *r.min) return false;
  if (r.max && v > *r.max) return false;
  return true;
}

}  // namespace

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
  return env;
}

}  // namespace kelvaro::rules
