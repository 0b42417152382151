/*
 * Turns the words after the program's name into an Options record, or into an error whose text
 * goes to the user. parseArgs settles the command first, then walks the remaining arguments
 * against the optionSpecs table, and checks rules that span several options only once the walk is
 * over. Defaults that depend on what was left out come last, so the checks see just what was
 * typed. parseSize and parseCount read the numeric values, and helpText describes the same grammar
 * by hand.
 */
#include "backend/cli/options.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "backend/base/strings.h"
#include "backend/updater/service.h"

namespace kelvaro::cli {

namespace {

base::Error usage(const std::string& text) { return base::Error(text); }

// Accepts plain digits only, so a sign, a space or a point gives nullopt. The limit of 9
// characters keeps v at 999999999 or less, which is why the loop needs no overflow check; range
// limits are the caller's job.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string lowerAscii(const std::string& s) { return base::asciiLower(s); }

// Keeps empty parts: "temp,,log" gives three strings and "" gives one empty string. parseArgs
// skips the empty ones itself.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

struct OptionSpec {
  const char* name;
  bool takesValue;
  std::vector<Command> commands;  // where it is allowed
};

// The table is built on the first call and lives until the program ends, so parseArgs may hold a
// pointer into it. A new option needs a row here and a branch in the name chain of parseArgs; with
// the row alone it would be accepted and do nothing.
const std::vector<OptionSpec>& optionSpecs() {
  using C = Command;
  static const std::vector<OptionSpec> s = {
      {"--json", false, {C::Scan, C::Clean, C::Duplicates, C::Analyze, C::History, C::RegistryScan, C::RegistryClean}},
      {"--category", true, {C::Scan, C::Clean}},
      {"--full", false, {C::Scan}},
      {"--min-size", true, {C::Scan, C::Clean, C::Duplicates}},
      {"--top", true, {C::Analyze}},
      {"--limit", true, {C::History}},
      {"--recycle", false, {C::Clean}},
      {"--permanent", false, {C::Clean}},
      {"--dry-run", false, {C::Clean}},
      {"--yes", false, {C::Clean, C::RegistryClean}},
      {"--scheduled", false, {C::Clean}},
      {"--from", true, {C::Clean}},
      {"--verbose",
       false,
       {C::Scan, C::Clean, C::Duplicates, C::Analyze, C::History, C::RegistryScan, C::RegistryClean}},
  };
  return s;
}

// Gives the words the user types, for error texts. Help and Version fall to the empty string,
// since parseArgs returns for them before any text needs a name.
const char* commandName(Command c) {
  switch (c) {
    case Command::Scan: return "scan";
    case Command::Clean: return "clean";
    case Command::Duplicates: return "duplicates";
    case Command::Analyze: return "analyze";
    case Command::History: return "history";
    case Command::RegistryScan: return "registry scan";
    case Command::RegistryClean: return "registry clean";
    default: return "";
  }
}

}  // namespace

base::Result<int64_t> parseSize(std::string_view text) {
  // Works on a trimmed, lowercased copy, while the error texts quote the input as it was given.
  std::string t = lowerAscii(std::string(base::trim(text)));
  // One trailing "b" is dropped before the unit is looked at, so "500KB" becomes "500k", then 500
  // * 1024 = 512000. A bare "KB" ends up empty and is refused below.
  if (!t.empty() && t.back() == 'b') t.pop_back();
  int64_t mult = 1;
  if (!t.empty()) {
    switch (t.back()) {
      case 'k': mult = int64_t{1} << 10; break;
      case 'm': mult = int64_t{1} << 20; break;
      case 'g': mult = int64_t{1} << 30; break;
      case 't': mult = int64_t{1} << 40; break;
      default: break;
    }
    if (mult != 1) t.pop_back();
  }
  // Digits with at most one point, nothing else.
  const bool shaped = !t.empty() && t.size() <= 20 && std::count(t.begin(), t.end(), '.') <= 1 && t.front() != '.' &&
                      t.back() != '.' &&
                      std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (!shaped) return base::fail(usage("无效的大小: \"" + std::string(text) + "\"（例如 500K、10M、1.5G）"));
  // The shape check has let through only digits and an inner point, so strtod never sees a sign,
  // an exponent, hex or "inf". "1.5G" gives 1.5 * 1073741824 = 1610612736.
  const double v = std::strtod(t.c_str(), nullptr) * static_cast<double>(mult);
  // The bound lies below the int64_t maximum of about 9.22e18, because converting a double outside
  // that range would be undefined.
  if (!std::isfinite(v) || v >= 9.0e18) return base::fail(usage("大小超出范围: \"" + std::string(text) + "\""));
  // Rounds up, so a fraction of a byte counts as a whole one: "0.5" gives 1, not 0.
  return static_cast<int64_t>(std::ceil(v));
}

base::Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  // No arguments is not an error: the result is the default Options, whose command is Help.
  if (args.empty()) return o;
  size_t i = 0;
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "/?" || first == "help") {
    if (args.size() > 1) return base::fail(usage("--help 后面不接参数"));
    o.command = Command::Help;
    return o;
  }
  if (first == "--version" || first == "-v") {
    if (args.size() > 1) return base::fail(usage("--version 后面不接参数"));
    o.command = Command::Version;
    return o;
  }
  if (first == "scan") {
    o.command = Command::Scan;
  } else if (first == "clean") {
    o.command = Command::Clean;
  } else if (first == "duplicates") {
    o.command = Command::Duplicates;
  } else if (first == "analyze") {
    o.command = Command::Analyze;
  } else if (first == "history") {
    o.command = Command::History;
  } else if (first == "registry") {
    if (args.size() < 2 || (args[1] != "scan" && args[1] != "clean"))
      return base::fail(usage("registry 后面须是 scan 或 clean"));
    o.command = args[1] == "scan" ? Command::RegistryScan : Command::RegistryClean;
    // The second word of a registry command is consumed here and the first one below, so the
    // option loop starts at index 2 instead of 1.
    ++i;
  } else if (!first.empty() && first[0] == '-') {
    return base::fail(usage("未知的选项: " + first + "（命令写在选项前面；见 --help）"));
  } else {
    return base::fail(usage("未知的命令: " + first + "（见 --help）"));
  }
  ++i;
  bool recycleGiven = false, permanentGiven = false, endOfOptions = false, minSizeGiven = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as targets too; the empty one is refused by the path
    // check near the end. Options and targets may be mixed in any order until "--", after which
    // even "--json" is a target.
    if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
      o.targets.push_back(a);
      continue;
    }
    if (a == "--") {
      endOfOptions = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    // Splits at the first "=" only, so "--from=a=b.json" keeps "a=b.json" as its value.
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& s : optionSpecs())
      if (name == s.name) spec = &s;
    if (!spec) return base::fail(usage("未知的选项: " + name + "（见 --help）"));
    // The command is already known here, which is why it has to come before the options. An option
    // that exists but does not fit the command gets its own message, apart from an unknown one.
    if (std::find(spec->commands.begin(), spec->commands.end(), o.command) == spec->commands.end())
      return base::fail(usage(std::string(commandName(o.command)) + " 不接受选项 " + name));
    if (spec->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) return base::fail(usage("选项 " + name + " 缺少值"));
      // The next argument is taken as it stands, even when it starts with "-", and the extra step
      // of i keeps the loop from reading it again.
      value = args[++i];
    } else if (!spec->takesValue && inlineValue) {
      return base::fail(usage("选项 " + name + " 不接受值"));
    }
    if (name == "--json") {
      o.json = true;
    } else if (name == "--category") {
      // Case, surrounding spaces, empty parts and repeats are all tolerated: "Temp, ,temp" selects
      // temp once. Several --category options add up in the order given.
      for (const auto& part : splitComma(value)) {
        const std::string c = lowerAscii(std::string(base::trim(part)));
        if (c.empty()) continue;
        if (std::find(kJunkCategories.begin(), kJunkCategories.end(), c) == kJunkCategories.end())
          return base::fail(usage("未知的分类: " + c + "（可用: temp, cache, log, recycle）"));
        if (std::find(o.categories.begin(), o.categories.end(), c) == o.categories.end()) o.categories.push_back(c);
      }
      if (o.categories.empty()) return base::fail(usage("选项 --category 缺少值"));
    } else if (name == "--full") {
      o.full = true;
    } else if (name == "--min-size") {
      auto v = parseSize(value);
      if (!v) return base::fail(v.error());
      o.minSizeBytes = *v;
      minSizeGiven = true;
    } else if (name == "--top" || name == "--limit") {
      auto v = parseCount(value);
      // Zero is refused along with anything parseCount rejects, so top and limit stay between 1
      // and 100000.
      if (!v || *v < 1 || *v > 100000)
        return base::fail(usage("选项 " + name + " 须是 1 到 100000 之间的整数，而不是 \"" + value + "\""));
      (name == "--top" ? o.top : o.limit) = *v;
    } else if (name == "--recycle") {
      recycleGiven = true;
    } else if (name == "--permanent") {
      // The flag is kept besides o.recycle because recycle is true by default, so the field alone
      // cannot tell whether --recycle was typed. The conflict check after the loop needs to know,
      // in whichever order the two came.
      permanentGiven = true;
      o.recycle = false;
    } else if (name == "--dry-run") {
      o.dryRun = true;
    } else if (name == "--yes") {
      o.yes = true;
    } else if (name == "--scheduled") {
      o.scheduled = true;
    } else if (name == "--from") {
      if (value.empty() || value.size() > 32767) return base::fail(usage("选项 --from 须是一个文件"));
      o.from = value;
    } else if (name == "--verbose") {
      o.verbose = true;
    }
  }
  if (recycleGiven && permanentGiven) return base::fail(usage("--recycle 与 --permanent 只能选一个"));
  switch (o.command) {
    case Command::Scan:
      if (o.full && !o.categories.empty()) return base::fail(usage("--full 与 --category 只能选一个"));
      break;
    case Command::Clean:
      // minSizeGiven is tested rather than the size, since "--min-size 0" leaves minSizeBytes at
      // its default and must still clash with --from.
      if (!o.from.empty() && (!o.targets.empty() || !o.categories.empty() || minSizeGiven))
        return base::fail(
            usage("--from 清理保存的选择，不再扫描：不能同时给出驱动器、文件夹、--category 或 --min-size"));
      break;
    case Command::Duplicates:
      if (o.targets.empty()) return base::fail(usage("duplicates 需要至少一个文件夹"));
      break;
    case Command::Analyze:
      if (o.targets.size() != 1) return base::fail(usage("analyze 需要且只需要一个文件夹或驱动器"));
      break;
    case Command::History:
    case Command::RegistryScan:
    case Command::RegistryClean:
      if (!o.targets.empty())
        return base::fail(usage(std::string(commandName(o.command)) + " 不接受参数: " + o.targets[0]));
      break;
    default: break;
  }
  // Limits and path checks apply to the targets of every command that got this far, including
  // those written after "--".
  if (o.targets.size() > 64) return base::fail(usage("目标过多（最多 64 个）"));
  for (const auto& t : o.targets)
    if (t.empty() || t.size() > 32767) return base::fail(usage("无效的路径: \"" + t + "\""));
  // Has to stay below the switch: filled in earlier, the defaults would look like a typed
  // --category and make --full and --from fail. With either of those two the list stays empty.
  if ((o.command == Command::Scan || o.command == Command::Clean) && o.categories.empty() && !o.full && o.from.empty())
    o.categories = kJunkCategories;
  return o;
}

// The text is written out by hand, so option names, categories and the default of 20 for --top and
// --limit must be kept in step with optionSpecs, kJunkCategories and Options. It does not list
// --scheduled, which the weekly task passes.
std::string helpText() {
  return std::string("Kelvaro ") + updater::kVersion +
         R"( — 磁盘清理

用法: Kelvaro.exe <命令> [选项]
不带命令启动时打开窗口。

命令:
  scan [驱动器或文件夹...]      扫描垃圾文件（默认 C:）
      --category 分类,...         只扫描这些分类: temp, cache, log, recycle（默认全部）
      --full                      扫描全部文件，不只是垃圾文件
      --min-size 大小             忽略更小的文件（如 500K、10M；按 KB 向上取整）
  clean [驱动器或文件夹...]     重新扫描并清理找到的垃圾文件（选项同 scan）
      --recycle                   移入回收站（默认）
      --permanent                 永久删除
      --dry-run                   只列出将被删除的文件，不删除
      --yes                       不再确认；没有可确认的控制台时必须给出
      --from 文件                 不扫描，清理保存的选择（clean --dry-run --json 的输出）；
                                  保存后大小或时间变了的文件保留
  duplicates <文件夹>...         查找重复文件
      --min-size 大小             只比较不小于此大小的文件
  analyze <驱动器或文件夹>       分析空间占用
      --top N                     列出最大的 N 个文件夹（默认 20）
  history                        清理历史
      --limit N                   最近的 N 条（默认 20）
  registry scan                  扫描注册表问题
  registry clean --yes           备份后清理注册表问题
  --help                         显示本说明
  --version                      显示版本

通用选项:
  --json      以 JSON（UTF-8）输出，记录与页面所得相同
  --verbose   在标准错误上输出运行日志

clean 与 registry clean 会修改文件或注册表：窗口打开时或另一个清理正在运行时，
它们不执行并以退出码 1 结束；其余命令可同时运行。Ctrl+C 取消正在进行的工作，
已删除的文件照常记入历史。

退出码:
  0  完成
  1  失败（或已取消、被拒绝）
  2  用法错误
  3  完成，但有项目被跳过或未能删除

示例:
  Kelvaro.exe scan --category temp,log
  Kelvaro.exe clean C: --category temp --permanent --yes
  Kelvaro.exe clean C: --dry-run --json > 选择.json
  Kelvaro.exe clean --from 选择.json --yes
  Kelvaro.exe duplicates D:\照片 --min-size 1M --json
)";
}

}  // namespace kelvaro::cli
