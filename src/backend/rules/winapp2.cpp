/*
 * Parses rule text in the Winapp2 ini format into entries and a list of problems with line
 * numbers, and offers the matching helpers for hives, variables, wildcards and group names.
 * parseWinapp2 checks size and encoding, then a Reader goes line by line: a header closes the
 * previous entry and opens the next, and a key line is checked and collected. A problem inside an
 * entry drops that entry as a whole but not its neighbours, so a caller never gets a half-read
 * entry. Too much text, UTF-16 or too many sections fail the whole file.
 */
#include "backend/rules/winapp2.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "backend/base/strings.h"
#include "backend/base/utf.h"

namespace kelvaro::rules {
namespace {

using base::Result;

// Folds ASCII letters only and ignores the locale; other bytes must be equal. That is enough for
// key names, options, hives and variables.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lo(x) == lo(y);
         });
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Valid UTF-8 without NUL or other C0 controls except tab.
bool cleanText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t before = i;
    char32_t cp = base::decodeUtf8(s, i);
    // decodeUtf8 turns bad bytes into U+FFFD consuming one byte; a real U+FFFD takes three.
    if (cp == 0xFFFD && i - before != 3) return false;
  }
  return true;
}

// The trimmed parts of s between separators, at most kMax of them; more is `overflow`.
struct Parts {
  static constexpr size_t kMax = 8;
  // Views into the text that was split, valid only as long as that text.
  std::string_view v[kMax];
  size_t n = 0;
  bool overflow = false;
  size_t size() const { return n; }
  std::string_view operator[](size_t i) const { return v[i]; }
};

// There is at least one part, possibly empty, so parts[0] may be read without a check. "a||b"
// gives three parts with an empty middle one. Eight parts fit; a ninth sets overflow and is not
// stored.
Parts split(std::string_view s, char sep) {
  Parts parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (parts.n == Parts::kMax) {
      parts.overflow = true;
      return parts;
    }
    parts.v[parts.n++] = base::trim(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return parts;
    start = p + 1;
  }
}

// Calls each(part) for every trimmed part between separators; stops when it answers false.
template <typename Each>
bool eachPart(std::string_view s, std::string_view seps, Each&& each) {
  // Each character of seps separates by itself. Unlike split there is no limit on the number of
  // parts, and an empty text still gives one call with an empty part.
  size_t start = 0;
  for (;;) {
    size_t p = s.find_first_of(seps, start);
    if (!each(base::trim(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start))))
      return false;
    if (p == std::string_view::npos) return true;
    start = p + 1;
  }
}

// checkRulePath accepts these names, ignoring case. A name added here passes the check but gets no
// value from this code; whoever expands paths must supply one.
const std::vector<std::string_view> kVariables = {
    "AppData",    "LocalAppData", "LocalLowAppData", "CommonAppData", "UserProfile",        "Documents",
    "Music",      "Pictures",     "Video",           "ProgramFiles",  "CommonProgramFiles", "WinDir",
    "SystemRoot", "SystemDrive",  "Public",
};

// Checks a path as rules write it: absolute (a variable or a drive first), variables known,
// no "." or ".." element, no characters a Windows name cannot hold. Returns the problem text.
std::optional<std::string> checkRulePath(std::string_view p) {
  if (p.empty()) return "路径为空";
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return "不接受网络路径或设备路径: " + std::string(p);
  // The separator is required: "C:\Foo" passes, while "C:" and "C:Foo" depend on a current folder
  // and are refused.
  bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
               (p[2] == '\\' || p[2] == '/');
  if (!drive && p[0] != '%') return "路径必须以变量或盘符开头: " + std::string(p);
  // Percent signs are taken in pairs. In "%AppData%\Foo" they stand at 0 and 8, the name is the
  // seven characters between, and the search goes on at 9. "%%" gives an empty name and is refused
  // as unknown.
  size_t i = 0;
  while (i < p.size()) {
    size_t pct = p.find('%', i);
    if (pct == std::string_view::npos) break;
    size_t end = p.find('%', pct + 1);
    if (end == std::string_view::npos) return "变量缺少结尾的 %: " + std::string(p);
    std::string_view name = p.substr(pct + 1, end - pct - 1);
    if (!isKnownVariable(name)) return "未知变量 %" + std::string(name) + "%";
    i = end + 1;
  }
  // Parts arrive trimmed, so ".." with spaces around it is refused as well.
  if (!eachPart(p, "\\/", [](std::string_view part) { return part != "." && part != ".."; }))
    return "路径不能含 . 或 .. : " + std::string(p);
  // The wildcards * and ? are not in this list and pass in a folder path.
  for (char c : p) {
    if (c == '"' || c == '<' || c == '>' || c == '|') return "路径含有不允许的字符: " + std::string(p);
  }
  // Starting at index 2 skips the colon of a drive. A later one, as in "C:\a:b", is refused.
  if (p.find(':', 2) != std::string_view::npos) return "路径含有不允许的字符: " + std::string(p);
  return std::nullopt;
}

// "*.log;*.tmp" adds two patterns, while "*.log;" fails on its empty second part. On failure out
// may already hold the patterns before the bad one, so callers must drop it.
std::optional<std::string> checkPatterns(std::string_view list, std::vector<std::string>& out) {
  std::optional<std::string> bad;
  eachPart(list, ";", [&](std::string_view pat) {
    if (pat.empty())
      bad = "文件名模式为空";
    else if (pat.find_first_of("\\/:\"<>|") != std::string_view::npos)
      bad = "文件名模式不能含路径: " + std::string(pat);
    else
      out.emplace_back(pat);
    return !bad;
  });
  return bad;
}

// Something must follow the hive, and a doubled or trailing backslash is refused because it makes
// an empty key name.
std::optional<std::string> checkRegistryKey(std::string_view key) {
  auto split = splitHive(key);
  if (!split) return "注册表路径必须以 HKCU、HKLM、HKCR 或 HKU 开头: " + std::string(key);
  if (!eachPart(split->second, "\\", [](std::string_view part) { return !part.empty(); }))
    return "注册表路径含空的项名: " + std::string(key);
  return std::nullopt;
}

// Three outcomes: a version, nothing with ok true for an empty text, and nothing with ok false for
// a malformed one. "10" gives (10, 0) and "6.1" gives (6, 1); "6." and "6.1.2" are malformed,
// since each side must be a number of at most four characters to its end.
std::optional<std::pair<int, int>> parseVersion(std::string_view s, bool& ok) {
  ok = true;
  if (s.empty()) return std::nullopt;
  size_t dot = s.find('.');
  auto num = [&](std::string_view t, int& v) {
    if (t.empty() || t.size() > 4) return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  int major = 0, minor = 0;
  if (dot == std::string_view::npos ? !num(s, major)
                                    : !(num(s.substr(0, dot), major) && num(s.substr(dot + 1), minor))) {
    ok = false;
    return std::nullopt;
  }
  return std::make_pair(major, minor);
}

// Splits "FileKey12" into ("FileKey", 12); an unnumbered key gives number 0; -1 when the digits
// are out of range.
std::pair<std::string_view, int> splitNumber(std::string_view key) {
  size_t d = key.size();
  while (d > 0 && key[d - 1] >= '0' && key[d - 1] <= '9') --d;
  if (d == key.size()) return {key, 0};
  std::string_view digits = key.substr(d);
  int n = -1;
  // Four digits cannot overflow an int. A leading zero leaves n at -1, so "FileKey0" and
  // "FileKey01" are refused and one number has one spelling.
  if (digits.size() <= 4 && digits[0] != '0') std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (n < 1 || n > kMaxKeyNumber) n = -1;
  return {key.substr(0, d), n};
}

// Serves one parse: run moves the result out at the end. Keys of the open entry wait in the
// numbered lists until finish puts them in order and decides whether the entry is kept.
class Reader {
 public:
  Result<RuleFile> run(std::string_view text) {
    size_t pos = 0;
    int line = 0;
    size_t sections = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      ++line;
      // Must come before cleanText, which would refuse the carriage return of a CRLF line end.
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      std::string_view s = base::trim(raw);
      if (!s.empty() && s.front() == '[') {
        // Fails the whole file, including entries already read.
        if (++sections > kMaxSections) return base::fail("规则文件的条目超过 " + std::to_string(kMaxSections) + " 个");
      }
      readLine(line, raw, s);
    }
    finish();
    // finish reports repeated numbers and missing keys late, after problems of later lines, so the
    // list is put back in line order. Problems of the same line keep their order.
    std::stable_sort(out_.problems.begin(), out_.problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    return std::move(out_);
  }

 private:
  void problem(int line, std::string text) {
    out_.problems.push_back({line, std::move(text)});
    // Before the first header there is no entry to spoil, and the problem is just listed.
    if (current_) bad_ = true;
  }

  void readLine(int line, std::string_view raw, std::string_view s) {
    // These two checks come before comments and headers are recognised, so even a bad comment line
    // spoils the entry open at that point.
    if (raw.size() > kMaxLineBytes) return problem(line, "行过长（超过 " + std::to_string(kMaxLineBytes) + " 字节）");
    if (!cleanText(raw)) return problem(line, "行含有控制字符或不是 UTF-8 文本");
    if (s.empty() || s.front() == ';' || s.front() == '#') return;
    if (s.front() == '[') {
      finish();
      if (s.back() != ']') {
        // The entry this header would open is unreadable: its keys must not join the previous one.
        current_.emplace();
        current_->line = line;
        bad_ = true;
        out_.problems.push_back({line, "条目标题缺少 ]"});
        return;
      }
      std::string_view name = base::trim(s.substr(1, s.size() - 2));
      // "Foo *" becomes "Foo", while a bare "*" stays as it is.
      if (name.size() >= 2 && name.ends_with(" *")) name = base::trim(name.substr(0, name.size() - 2));
      current_.emplace();
      current_->line = line;
      current_->name = std::string(name);
      if (name.empty()) problem(line, "条目名称为空");
      return;
    }
    // The first equals sign divides the line, so a value may contain more of them.
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return problem(line, "无法识别的行（应为 键=值）");
    std::string_view key = base::trim(s.substr(0, eq));
    std::string_view value = base::trim(s.substr(eq + 1));
    if (!current_) return problem(line, "键 " + std::string(key) + " 不在任何条目内");
    if (value.empty()) return problem(line, "键 " + std::string(key) + " 的值为空");
    readKey(line, key, value);
  }

  // exchange sets the key's bit and returns the old set, so a second Warning finds its bit there
  // and is reported. The bit is set before the value is checked: a faulty first key still counts.
  bool once(int line, std::string_view key, unsigned bit) {
    if (std::exchange(seen_, seen_ | bit) & bit) {
      problem(line, "键 " + std::string(key) + " 重复");
      return false;
    }
    return true;
  }

  void readKey(int line, std::string_view key, std::string_view value) {
    Entry& e = *current_;
    auto [base, number] = splitNumber(key);
    if (number < 0)
      return problem(line, "键的编号应为 1 到 " + std::to_string(kMaxKeyNumber) + ": " + std::string(key));
    // Keys in this block take no number. "Warning1" arrives with number 1, skips the block and
    // ends as an unknown key.
    if (number == 0) {
      if (iequals(key, "LangSecRef")) {
        if (!once(line, key, 1u << 0)) return;
        int v = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), v);
        if (r.ec != std::errc() || r.ptr != value.data() + value.size() || v <= 0)
          return problem(line, "LangSecRef 应为正整数");
        e.langSecRef = v;
        return;
      }
      if (iequals(key, "Section")) {
        if (once(line, key, 1u << 1)) e.section = std::string(value);
        return;
      }
      if (iequals(key, "Warning")) {
        if (once(line, key, 1u << 2)) e.warning = std::string(value);
        return;
      }
      if (iequals(key, "SpecialDetect")) {
        if (once(line, key, 1u << 3)) e.specialDetect = std::string(value);
        return;
      }
      if (iequals(key, "Default")) {
        if (!once(line, key, 1u << 4)) return;
        if (iequals(value, "True"))
          e.defaultOn = true;
        else if (iequals(value, "False"))
          e.defaultOn = false;
        else
          problem(line, "Default 应为 True 或 False");
        return;
      }
      if (iequals(key, "DetectOS")) {
        if (!once(line, key, 1u << 5)) return;
        auto parts = split(value, '|');
        if (parts.overflow) return problem(line, "值的 | 分隔部分过多");
        bool ok1 = true, ok2 = true;
        OsRange r;
        if (parts.size() > 2) return problem(line, "DetectOS 应为 最低版本|最高版本");
        // An empty side leaves that end open: "6.1|" has a minimum only and "|6.1" a maximum only.
        // A bar with nothing on either side is refused below.
        r.min = parseVersion(parts[0], ok1);
        if (parts.size() == 2)
          r.max = parseVersion(parts[1], ok2);
        else
          r.max = r.min;  // one version alone: exactly that version
        if (!ok1 || !ok2 || (!r.min && !r.max)) return problem(line, "DetectOS 的版本应为 主版本.次版本");
        e.detectOs = r;
        return;
      }
    }
    int kind = iequals(base, "Detect")       ? 0
               : iequals(base, "DetectFile") ? 1
               : iequals(base, "FileKey")    ? 2
               : iequals(base, "ExcludeKey") ? 3
               : iequals(base, "RegKey")     ? 4
                                             : -1;
    // The factor kMaxKeyNumber + 1 leaves room for numbers 0 to kMaxKeyNumber, so codes of
    // different kinds never meet. Detect and Detect1 differ, but two plain Detect lines share
    // number 0 and count as repeated. Recording before the value check lets a faulty key count
    // too.
    if (kind >= 0) numbered_.push_back({kind * (kMaxKeyNumber + 1) + number, line, std::string(key)});
    if (iequals(base, "Detect")) {
      if (auto bad = checkRegistryKey(value)) return problem(line, *bad);
      e.detectKeys.emplace_back(value);
      return;
    }
    if (iequals(base, "DetectFile")) {
      if (auto bad = checkRulePath(value)) return problem(line, *bad);
      e.detectFiles.emplace_back(value);
      return;
    }
    // Detect and DetectFile may go without a number; these three may not.
    if (number == 0 && (iequals(base, "FileKey") || iequals(base, "ExcludeKey") || iequals(base, "RegKey")))
      return problem(line, "键 " + std::string(key) + " 缺少编号");
    if (iequals(base, "FileKey")) return readFileKey(line, number, value);
    if (iequals(base, "ExcludeKey")) return readExcludeKey(line, number, value);
    if (iequals(base, "RegKey")) {
      auto parts = split(value, '|');
      if (parts.overflow) return problem(line, "值的 | 分隔部分过多");
      if (parts.size() > 2) return problem(line, "RegKey 应为 注册表项|值名");
      if (auto bad = checkRegistryKey(parts[0])) return problem(line, *bad);
      // An empty value name stands for the whole key, so "KEY|" reads the same as "KEY".
      RegKey k{line, std::string(parts[0]), parts.size() == 2 ? std::string(parts[1]) : std::string()};
      regKeys_.emplace_back(number, std::move(k));
      return;
    }
    problem(line, "未知的键: " + std::string(key));
  }

  // "%AppData%\Foo|*.log;*.tmp|RECURSE" gives one folder, two patterns and recurse set. Options
  // may come in either order, and REMOVESELF turns recursion on as well. The key is stored after
  // the last check, so a faulty one is never kept.
  void readFileKey(int line, int number, std::string_view value) {
    auto parts = split(value, '|');
    if (parts.overflow) return problem(line, "值的 | 分隔部分过多");
    if (parts.size() < 2) return problem(line, "FileKey 应为 文件夹|文件名模式[|RECURSE|REMOVESELF]");
    FileKey k;
    k.line = line;
    if (auto bad = checkRulePath(parts[0])) return problem(line, *bad);
    k.folder = std::string(parts[0]);
    if (auto bad = checkPatterns(parts[1], k.patterns)) return problem(line, *bad);
    for (size_t i = 2; i < parts.size(); ++i) {
      if (iequals(parts[i], "RECURSE"))
        k.recurse = true;
      else if (iequals(parts[i], "REMOVESELF"))
        k.recurse = k.removeSelf = true;
      else
        return problem(line, "未知的 FileKey 选项: " + std::string(parts[i]));
    }
    fileKeys_.emplace_back(number, std::move(k));
  }

  // The third part depends on the kind: a value name for REG, file name patterns for FILE and
  // PATH. PATH may leave the patterns out, FILE may not.
  void readExcludeKey(int line, int number, std::string_view value) {
    auto parts = split(value, '|');
    if (parts.overflow) return problem(line, "值的 | 分隔部分过多");
    ExcludeKey k;
    k.line = line;
    if (parts.size() < 2 || parts.size() > 3) return problem(line, "ExcludeKey 应为 FILE|、PATH| 或 REG| 加位置");
    if (iequals(parts[0], "REG")) {
      k.kind = ExcludeKey::Kind::kRegistry;
      if (auto bad = checkRegistryKey(parts[1])) return problem(line, *bad);
      k.location = std::string(parts[1]);
      if (parts.size() == 3) k.value = std::string(parts[2]);
    } else if (iequals(parts[0], "FILE") || iequals(parts[0], "PATH")) {
      k.kind = iequals(parts[0], "FILE") ? ExcludeKey::Kind::kFile : ExcludeKey::Kind::kPath;
      if (auto bad = checkRulePath(parts[1])) return problem(line, *bad);
      k.location = std::string(parts[1]);
      if (parts.size() == 3 && !parts[2].empty()) {
        if (auto bad = checkPatterns(parts[2], k.patterns)) return problem(line, *bad);
      }
      if (k.kind == ExcludeKey::Kind::kFile && k.patterns.empty())
        return problem(line, "ExcludeKey 的 FILE| 需要文件名模式");
    } else {
      return problem(line, "ExcludeKey 的类型应为 FILE、PATH 或 REG");
    }
    excludes_.emplace_back(number, std::move(k));
  }

  // Returns the keys by their number, whatever their order in the file, and leaves v empty for the
  // next entry.
  template <typename T>
  static std::vector<T> ordered(std::vector<std::pair<int, T>>& v) {
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> out;
    out.reserve(v.size());
    for (auto& [n, k] : v) out.push_back(std::move(k));
    v.clear();
    return out;
  }

  // Runs at each header and once after the last line. With no entry open it just clears the lists.
  void finish() {
    if (current_) {
      // A number used twice is found once the entry is read: sorting beats a set per key.
      std::sort(numbered_.begin(), numbered_.end());
      for (size_t i = 1; i < numbered_.size(); ++i) {
        if (numbered_[i].code == numbered_[i - 1].code) problem(numbered_[i].line, "键 " + numbered_[i].key + " 重复");
      }
      current_->fileKeys = ordered(fileKeys_);
      current_->excludes = ordered(excludes_);
      current_->regKeys = ordered(regKeys_);
      // An entry that already has a problem is not also blamed for missing keys, since the bad
      // line may have been the one.
      if (!bad_ && current_->fileKeys.empty() && current_->regKeys.empty()) {
        out_.problems.push_back({current_->line, "条目 " + current_->name + " 没有 FileKey 或 RegKey"});
        bad_ = true;
      }
      if (!bad_) out_.entries.push_back(std::move(*current_));
    }
    // Needed even after the move above: a moved-from entry still leaves the optional set, and the
    // next line would be taken into it.
    current_.reset();
    bad_ = false;
    seen_ = 0;
    numbered_.clear();
    fileKeys_.clear();
    excludes_.clear();
    regKeys_.clear();
  }

  RuleFile out_;
  std::optional<Entry> current_;
  bool bad_ = false;
  struct Numbered {
    int code;  // kind and number
    int line;
    std::string key;
    bool operator<(const Numbered& o) const { return code != o.code ? code < o.code : line < o.line; }
  };
  unsigned seen_ = 0;  // single keys met in the current entry, a bit each
  std::vector<Numbered> numbered_;
  // The number stays beside the key because the finished entry keeps the order only.
  std::vector<std::pair<int, FileKey>> fileKeys_;
  std::vector<std::pair<int, ExcludeKey>> excludes_;
  std::vector<std::pair<int, RegKey>> regKeys_;
};

}  // namespace

// Size and encoding are checked before a line is read, so a UTF-16 file gives one clear failure
// and not a problem for nearly each line. The UTF-8 mark must go, or a header on the first line
// would not start with a bracket. Running out of memory becomes a failure for the caller.
Result<RuleFile> parseWinapp2(std::string_view text) {
  if (text.size() > kMaxRuleFileBytes)
    return base::fail("规则文件超过 " + std::to_string(kMaxRuleFileBytes >> 20) + " MiB");
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
    return base::fail("规则文件是 UTF-16 编码，请另存为 UTF-8");
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return Reader().run(text);
  } catch (const std::bad_alloc&) {
    return base::fail("读取规则文件时内存不足");
  }
}

// "HKEY_CURRENT_USER\Software\X" gives the current user hive and "Software\X", a view into the
// caller's text. A hive with nothing after it gives no result.
std::optional<std::pair<Hive, std::string_view>> splitHive(std::string_view key) {
  static constexpr std::pair<std::string_view, Hive> kHives[] = {
      {"HKCU\\", Hive::kCurrentUser},  {"HKEY_CURRENT_USER\\", Hive::kCurrentUser},
      {"HKLM\\", Hive::kLocalMachine}, {"HKEY_LOCAL_MACHINE\\", Hive::kLocalMachine},
      {"HKCR\\", Hive::kClassesRoot},  {"HKEY_CLASSES_ROOT\\", Hive::kClassesRoot},
      {"HKU\\", Hive::kUsers},         {"HKEY_USERS\\", Hive::kUsers}};
  for (const auto& [prefix, hive] : kHives) {
    if (istartsWith(key, prefix) && key.size() > prefix.size()) return std::make_pair(hive, key.substr(prefix.size()));
  }
  return std::nullopt;
}

bool isKnownVariable(std::string_view name) {
  return std::any_of(kVariables.begin(), kVariables.end(), [&](std::string_view v) { return iequals(v, name); });
}

const std::vector<std::string_view>& knownVariables() { return kVariables; }

// The two whole patterns tested first match names without a dot too, but "a*.*" does need one.
// Both texts are lowered as code points, so a question mark takes one character and not one byte.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*" || pattern == "*") return true;
  auto lowered = [](std::string_view s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) out.push_back(base::simpleLower(base::decodeUtf8(s, i)));
    return out;
  };
  std::u32string p = lowered(pattern), n = lowered(name);
  // Greedy match with one back-track point: linear in practice, never recursive.
  size_t pi = 0, ni = 0, starP = std::u32string::npos, starN = 0;
  // After a mismatch the latest star takes one more character and matching resumes behind it. For
  // "*.log" and "a.b.log" the first dot matches, "l" fails against "b", the star grows to "a.b"
  // and the rest fits. Earlier stars need no retry, as each took the shortest text that worked.
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == U'*') {
      starP = pi++;
      starN = ni;
    } else if (starP != std::u32string::npos) {
      pi = starP + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Stars left over match nothing, so "a*" accepts "a"; other leftover characters mean no match.
  return pi == p.size();
}

// A Section written in the rule wins over the number, and a number not listed here falls into the
// last group.
std::string groupOf(const Entry& e) {
  if (!e.section.empty()) return e.section;
  switch (e.langSecRef) {
    case 3021: return "应用程序";
    case 3022: return "网络";
    case 3023: return "多媒体";
    case 3024: return "实用工具";
    case 3025: return "Windows";
    default: return "其他";
  }
}

}  // namespace kelvaro::rules
