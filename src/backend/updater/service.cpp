#include "backend/updater/service.h"

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "backend/base/json.h"
#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/codesign.h"
#include "backend/platform/fs.h"
#include "backend/platform/http.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/updater/packaged_windows.h"

namespace kelvaro::updater {

namespace fs = platform::fs;
namespace http = platform::http;
using base::Error;
using base::Result;
using base::Status;
using codesign = platform::codesign::HeldFile;
using nlohmann::json;
using platform::codesign::FileVersion;

namespace {

const base::TaggedLog kLog("[updater] ");

constexpr auto kCheckTimeout = std::chrono::seconds(15);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// A description is a few short texts; anything past this is not one.
constexpr size_t kDescriptionLimit = 1 << 20;
// A download bound by its hash alone still has an end.
constexpr uint64_t kDownloadCap = uint64_t{1} << 30;

// Where the first JSON value of text ends (past leading blanks): its closing bracket or quote,
// or the end of a bare number or word. Broken values end somewhere; the parser then refuses them.
size_t firstValueEnd(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return text.size();
  const char c = text[i];
  if (c != '{' && c != '[' && c != '"') {
    const size_t end = text.find_first_of(" \t\r\n{[\"", i);
    return end == std::string_view::npos ? text.size() : end;
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char d = text[i];
    if (inString) {
      if (d == '\\')
        ++i;
      else if (d == '"' && (inString = false, depth == 0))
        return i + 1;
    } else if (d == '"') {
      inString = true;
    } else if (d == '{' || d == '[') {
      ++depth;
    } else if ((d == '}' || d == ']') && --depth <= 0) {
      return i + 1;
    }
  }
  return text.size();
}

std::string versionOf(const FileVersion& v) {
  return v[3] ? platform::codesign::versionText(v) : base::strf("%u.%u.%u", v[0], v[1], v[2]);
}

const FileVersion& currentVersion() {
  static const FileVersion v = *parseVersion(kVersion);
  return v;
}

std::string hex(const std::array<uint8_t, 32>& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Only https, or http to this machine (tests): an update decides what runs with administrator
// rights, so nobody on the way may change it.
Status secureUrl(const std::string& url, const char* what) {
  auto u = http::parseUrl(url);
  if (!u) return std::unexpected(u.error());
  if (!http::checkHttpsOnly(*u)) return base::fail(base::strf("%s必须使用 HTTPS: %s", what, url.c_str()));
  return {};
}

Status readText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::fail(base::strf("\"%s\" must be a string, got %s", key, base::jsonKind(*it).c_str()));
  out = it->get<std::string>();
  return {};
}

// A path as the script writes it: quoted, each "%" doubled so that it stays a "%".
Result<std::string> scriptPath(std::string_view p) {
  if (p.empty()) return base::fail("empty path in the update script");
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\r' || c == '\n')
      return base::fail("path cannot be written into the update script: " + std::string(p));
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

}  // namespace

void to_json(json& j, const UpdateInfo& u) {
  j = json{
      {"version", u.Version}, {"url", u.URL}, {"size", u.SizeBytes}, {"changelog", u.Changelog}, {"sha256", u.Sha256}};
}

void to_json(json& j, const DownloadProgress& p) {
  j = json{{"receivedBytes", p.Received}, {"totalBytes", p.Total}, {"running", p.Running}};
}

std::optional<FileVersion> parseVersion(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  FileVersion v{};
  size_t part = 0;
  for (;;) {
    if (part == v.size()) return std::nullopt;
    const size_t dot = text.find('.');
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const unsigned n = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (n > 0xFFFF) return std::nullopt;
    v[part++] = static_cast<uint16_t>(n);
    if (dot == std::string_view::npos) return v;
    text.remove_prefix(dot + 1);
  }
}

Result<UpdateInfo> decodeUpdateInfo(std::string_view body) {
  auto parsed = base::parseBounded(body.substr(0, firstValueEnd(body)), base::JsonLimits{kDescriptionLimit, 16});
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  UpdateInfo u;
  if (j.is_null()) return u;
  if (!j.is_object()) return base::fail("expected an object, got " + base::jsonKind(j));
  for (auto [key, field] :
       {std::pair{"version", &u.Version}, {"url", &u.URL}, {"changelog", &u.Changelog}, {"sha256", &u.Sha256}})
    if (auto st = readText(j, key, *field); !st) return std::unexpected(st.error());
  if (!u.Sha256.empty()) {
    if (u.Sha256.size() != 64 || u.Sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return base::fail("\"sha256\" must be 64 hexadecimal digits");
    u.Sha256 = base::asciiLower(u.Sha256);
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::fail("\"size\" out of range: " + it->dump());
    if (!it->is_number_integer())
      return base::fail("\"size\" must be a whole number, got " + (it->is_number() ? it->dump() : base::jsonKind(*it)));
    u.SizeBytes = it->get<int64_t>();
    if (u.SizeBytes < 0) return base::fail("\"size\" must not be negative");
  }
  return u;
}

Result<std::string> updateScript(const ScriptPaths& paths) {
  std::string exe, aside, update, script, chcp, timeout;
  for (auto [from, to] : {std::pair{&paths.Executable, &exe},
                          {&paths.Aside, &aside},
                          {&paths.Update, &update},
                          {&paths.Script, &script},
                          {&paths.Chcp, &chcp},
                          {&paths.Timeout, &timeout}}) {
    auto q = scriptPath(*from);
    if (!q) return std::unexpected(q.error());
    *to = std::move(*q);
  }
  const std::string failed =
      "    echo 更新失败，请手动安装\n"
      "    pause\n"
      "    exit /b 1\n"
      ")\n";
  // The old program is copied aside before it is deleted, and comes back when the new one
  // cannot be copied in: a failed update leaves a working program. Deleting is also how the
  // script waits: the file of a running program cannot be deleted.
  return "@echo off\n" + chcp + " 65001 >nul 2>nul\n" +
         "title Kelvaro 更新\n"
         "echo 正在更新 Kelvaro...\n"
         "\n"
         "copy /y " +
         exe + " " + aside + " >nul\n" + "if %ERRORLEVEL% neq 0 (\n" + failed +
         "\n"
         ":waitloop\n" +
         timeout + " /t 2 /nobreak >nul 2>nul\n" + "del /f " + exe + " 2>nul\n" + "if exist " + exe +
         " goto waitloop\n"
         "\n"
         "copy /y " +
         update + " " + exe + "\n" +
         "if %ERRORLEVEL% neq 0 (\n"
         "    move /y " +
         aside + " " + exe + " >nul\n" + failed +
         "\n"
         "del /f " +
         aside + " 2>nul\n" +
         "echo 更新完成，正在重启...\n"
         "start \"\" " +
         exe + "\n" +
         // Named, not "%~f0": Wine's cmd expands variables again in what %~f0 gives.
         "del " + script + "\n";
}

Service::Service() : Service(Options{}) {}

Service::Service(Options options) : options_(std::move(options)) {
  if (!options_.executablePath) options_.executablePath = [] { return platform::system::executablePath(); };
  if (!options_.packaged) options_.packaged = [] { return isPackaged(); };
}

std::string Service::GetVersion() { return kVersion; }

bool Service::IsPackaged() { return options_.packaged(); }

std::string Service::downloadFolder() const {
  if (!options_.downloadFolder.empty()) return options_.downloadFolder;
  return base::path::join(base::path::join(fs::userDataDir(), "Kelvaro"), kUpdateFolder);
}

Result<UpdateInfo> Service::CheckForUpdate(const std::string& url) {
  // The store updates a packaged program: it is told its own version.
  if (options_.packaged()) return UpdateInfo{.Version = kVersion};
  if (auto st = secureUrl(url, "更新信息地址"); !st) return std::unexpected(base::wrap("检查更新失败", st.error()));
  http::Request request;
  request.url = url;
  http::Options opts;
  opts.timeout = kCheckTimeout;
  opts.httpsOnly = true;
  auto response = http::send(request, opts);
  if (!response) return std::unexpected(base::wrap("检查更新失败", response.error()));
  if (response->status() != 200) return base::fail(base::strf("更新服务器返回状态码 %d", response->status()));
  auto body = response->readAll(kDescriptionLimit);
  if (!body) return std::unexpected(base::wrap("解析更新信息失败", body.error()));
  auto info = decodeUpdateInfo(*body);
  if (!info) return std::unexpected(base::wrap("解析更新信息失败", info.error()));
  std::lock_guard lock(stateMu_);
  offered_ = *info;
  return info;
}

Result<std::string> Service::DownloadUpdate(const std::string& url) {
  std::unique_lock lock(downloadMu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::fail("已有更新正在下载");
  if (auto st = secureUrl(url, "下载地址"); !st) return std::unexpected(base::wrap("下载更新失败", st.error()));

  // The download is checked against the description the page was shown, nothing else.
  std::optional<UpdateInfo> offered;
  {
    std::lock_guard state(stateMu_);
    offered = offered_;
  }
  if (!offered) return base::fail("下载更新失败: 请先检查更新");
  if (offered->URL != url) return base::fail("下载更新失败: 下载地址与更新信息中的地址不符");
  const auto version = parseVersion(offered->Version);
  if (!version) return base::fail(base::strf("下载更新失败: 无法识别更新版本 \"%s\"", offered->Version.c_str()));
  if (*version <= currentVersion())
    return base::fail(base::strf("下载更新失败: 更新版本 %s 不高于当前版本 %s", offered->Version.c_str(), kVersion));
  if (offered->SizeBytes <= 0 && offered->Sha256.empty())
    return base::fail("下载更新失败: 更新信息既没有文件大小也没有 SHA-256，无法核对下载");
  const uint64_t stated = static_cast<uint64_t>(offered->SizeBytes);
  const uint64_t limit = stated > 0 ? stated : kDownloadCap;

  received_ = 0;
  total_ = 0;
  downloading_ = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{downloading_};

  http::Request request;
  request.url = url;
  http::Options opts;
  opts.timeout = kDownloadTimeout;
  opts.httpsOnly = true;
  auto response = http::send(request, opts);
  if (!response) return std::unexpected(base::wrap("下载更新失败", response.error()));
  if (response->status() != 200) return base::fail(base::strf("下载服务器返回状态码 %d", response->status()));
  const auto length = response->contentLength();
  if (length && stated > 0 && *length != stated)
    return base::fail(base::strf("下载更新失败: 服务器给出的大小 %llu 字节与更新信息的 %llu 字节不符",
                                 static_cast<unsigned long long>(*length), static_cast<unsigned long long>(stated)));
  if (length && *length > limit)
    return base::fail(base::strf("下载更新失败: 文件大小 %llu 字节超过上限 %llu 字节",
                                 static_cast<unsigned long long>(*length), static_cast<unsigned long long>(limit)));
  total_ = stated > 0 ? stated : length.value_or(0);

  // A fresh file that only administrators can reach: nobody can prepare it, link it elsewhere
  // or change it between the download and its installation.
  const std::string folder = downloadFolder();
  if (auto st = fs::createDirs(base::path::dirName(folder)); !st)
    return std::unexpected(base::wrap("创建临时文件失败", st.error()));
  if (auto st = platform::codesign::makePrivateFolder(folder); !st)
    return std::unexpected(base::wrap("创建临时文件失败", st.error()));
  auto file = platform::codesign::FreshFile::create(folder, kDownloadPrefix, ".exe");
  if (!file) return std::unexpected(base::wrap("创建临时文件失败", file.error()));

  platform::codesign::Sha256 digest;
  std::vector<char> buf(http::kDownloadChunk);
  uint64_t received = 0;
  for (;;) {
    // One byte past the limit is enough to know the file is too long; nothing more is read.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - received + 1));
    auto n = response->read(buf.data(), want);
    if (!n) return std::unexpected(base::wrap("下载更新时出错", n.error()));
    if (*n == 0) break;
    if (received + *n > limit)
      return base::fail(
          base::strf("下载更新失败: 下载的文件超过更新信息给出的 %llu 字节", static_cast<unsigned long long>(limit)));
    if (auto w = file->write(buf.data(), *n); !w) return std::unexpected(base::wrap("写入更新文件失败", w.error()));
    digest.update(buf.data(), *n);
    received += *n;
    received_ = received;
  }
  if (stated > 0 && received != stated)
    return base::fail(base::strf("下载更新失败: 下载的文件只有 %llu 字节，更新信息给出的是 %llu 字节",
                                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(stated)));
  if (!offered->Sha256.empty() && hex(digest.finish()) != offered->Sha256)
    return base::fail("下载更新失败: 下载文件的 SHA-256 与更新信息不符");
  if (auto st = file->keep(); !st) return std::unexpected(base::wrap("写入更新文件失败", st.error()));
  std::lock_guard state(stateMu_);
  downloaded_ = Downloaded{file->path(), *version};
  return file->path();
}

DownloadProgress Service::GetDownloadProgress() {
  return DownloadProgress{received_.load(), total_.load(), downloading_.load()};
}

Status Service::ApplyUpdate(const std::string& path) {
  auto pid = applyUpdate(path);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

Result<int64_t> Service::applyUpdate(const std::string& path) {
  if (options_.packaged()) return base::fail("应用商店版本请通过 Microsoft Store 更新");
  if (!platform::codesign::supported()) return base::fail("自动更新仅支持 Windows 版本");
  auto exe = options_.executablePath();
  if (!exe) return std::unexpected(base::wrap("获取当前可执行文件路径失败", exe.error()));

  // Our publisher is whoever signed the running program, named by the certificate's issuer and
  // subject together. The subject alone is a text any authority may put in a certificate it
  // issues; with the issuer, only the authority that vouched for us can vouch for an update. A
  // key pin would hold as well, but would strand every installed copy when the certificate is
  // renewed with a new key.
  std::optional<platform::codesign::Signature> publisher;
  {
    auto self = codesign::open(*exe);
    if (!self) return std::unexpected(base::wrap("读取当前程序签名失败", self.error()));
    auto sig = self->verify();
    if (!sig) return std::unexpected(base::wrap("读取当前程序签名失败", sig.error()));
    if (sig->present) {
      publisher = *sig;
    } else {
      kLog.line(
          "the running program is not signed (a development build): an update signed by any publisher is accepted");
    }
  }
  std::optional<FileVersion> described;
  {
    std::lock_guard state(stateMu_);
    if (downloaded_ && downloaded_->path == path) described = downloaded_->version;
  }
  auto check = [&](const codesign& file) -> Status {
    auto sig = file.verify();
    if (!sig) return std::unexpected(base::wrap(kSignatureRefused, sig.error()));
    if (!sig->present) return base::fail(std::string(kSignatureRefused) + ": the file is not signed");
    if (publisher && (sig->subject != publisher->subject || sig->issuer != publisher->issuer))
      return base::fail(
          base::strf("%s: signed by \"%s\" (issued by \"%s\"), not by this program's publisher \"%s\" "
                     "(issued by \"%s\")",
                     kSignatureRefused, sig->subject.c_str(), sig->issuer.c_str(), publisher->subject.c_str(),
                     publisher->issuer.c_str()));
    // Never backwards, whoever asks: the file's own version decides, not what anyone says of it.
    auto version = file.version();
    if (!version) return std::unexpected(base::wrap("读取更新文件版本失败", version.error()));
    if (!*version) return base::fail("更新文件没有版本信息，不会安装");
    if (**version <= currentVersion())
      return base::fail(
          base::strf("更新文件的版本 %s 不高于当前版本 %s，不会安装", versionOf(**version).c_str(), kVersion));
    if (described && **version != *described)
      return base::fail(base::strf("更新文件的版本 %s 与更新信息的版本 %s 不符", versionOf(**version).c_str(),
                                   versionOf(*described).c_str()));
    return {};
  };

  // The file is held from its check until it is copied, so it cannot be swapped in between;
  // the copy lands where only administrators can change it and is checked again there.
  const std::string folder = base::path::join(base::path::dirName(*exe), kUpdateFolder);
  const std::string copyPath = base::path::join(folder, kDownloadName);
  std::optional<codesign> copy;
  {
    auto source = codesign::open(path);
    if (!source) return std::unexpected(base::wrap("打开更新文件失败", source.error()));
    if (auto st = check(*source); !st) return std::unexpected(st.error());
    if (auto st = platform::codesign::makeAdminOnlyFolder(folder); !st)
      return std::unexpected(base::wrap("创建更新文件夹失败", st.error()));
    if (auto st = source->copyTo(copyPath); !st) return std::unexpected(base::wrap("复制更新文件失败", st.error()));
  }
  auto held = codesign::open(copyPath);
  if (!held) return std::unexpected(base::wrap("复制更新文件失败", held.error()));
  if (auto st = check(*held); !st) return std::unexpected(st.error());
  copy = std::move(*held);

  ScriptPaths paths;
  paths.Executable = *exe;
  paths.Aside = base::path::join(folder, base::path::baseName(*exe) + ".old");
  paths.Update = copyPath;
  paths.Script = base::path::join(folder, kScriptName);
  auto chcp = platform::system::programPath("chcp.com");
  auto timeout = platform::system::programPath("timeout.exe");
  auto cmd = platform::system::programPath("cmd.exe");
  if (!chcp || !timeout || !cmd)
    return std::unexpected(base::wrap("写入更新脚本失败", !chcp      ? chcp.error()
                                                          : !timeout ? timeout.error()
                                                                     : cmd.error()));
  paths.Chcp = *chcp;
  paths.Timeout = *timeout;
  auto script = updateScript(paths);
  if (!script) return std::unexpected(base::wrap("写入更新脚本失败", script.error()));
  if (auto st = fs::writeFile(paths.Script, *script); !st)
    return std::unexpected(base::wrap("写入更新脚本失败", st.error()));

  // The script is named relative to the working folder, the program's own: a path on cmd's
  // command line would have its "%" expanded there. The restarted program inherits that folder.
  platform::process::StartOptions start;
  start.workingDir = base::path::dirName(*exe);
  start.console = options_.scriptWindow;
  // /d: no AutoRun command from the user-writable registry runs first, elevated; /v:off: no "!"
  // in a path expands, whatever the machine's DelayedExpansion setting.
  auto pid = platform::process::start(
      *cmd, {"/d", "/v:off", "/c", std::string(".\\") + kUpdateFolder + "\\" + kScriptName}, start);
  if (!pid) return std::unexpected(pid.error());
  kLog.f("update script started for %s", exe->c_str());
  return *pid;
}

}  // namespace kelvaro::updater
