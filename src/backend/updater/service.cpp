#include "backend/updater/service.h"

#include <chrono>
#include <limits>
#include <optional>
#include <sstream>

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

namespace {

const base::TaggedLog kLog("[updater] ");

constexpr auto kCheckTimeout = std::chrono::seconds(15);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// A description is a few short texts; anything past this is not one.
constexpr size_t kDescriptionLimit = 1 << 20;

std::string kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

Status readText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail(base::strf("\"%s\" must be a string, got %s", key, kindOf(*it).c_str()));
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
  j = json{{"version", u.Version}, {"url", u.URL}, {"size", u.SizeBytes}, {"changelog", u.Changelog}};
}

void to_json(json& j, const DownloadProgress& p) {
  j = json{{"receivedBytes", p.Received}, {"totalBytes", p.Total}, {"running", p.Running}};
}

Result<UpdateInfo> decodeUpdateInfo(std::string_view body) {
  json j;
  try {
    // Stream extraction reads one value and leaves whatever follows it unread.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const json::exception& e) {
    std::string what = e.what();
    if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos)
      what = what.substr(at + 2);
    return base::fail(what);
  }
  UpdateInfo u;
  if (j.is_null()) return u;
  if (!j.is_object()) return base::fail("expected an object, got " + kindOf(j));
  for (auto [key, field] : {std::pair{"version", &u.Version}, {"url", &u.URL}, {"changelog", &u.Changelog}})
    if (auto st = readText(j, key, *field); !st) return std::unexpected(st.error());
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::fail("\"size\" out of range: " + it->dump());
    if (!it->is_number_integer())
      return base::fail("\"size\" must be a whole number, got " + (it->is_number() ? it->dump() : kindOf(*it)));
    u.SizeBytes = it->get<int64_t>();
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

Result<UpdateInfo> Service::CheckForUpdate(const std::string& url) {
  // The store updates a packaged program: it is told its own version.
  if (options_.packaged()) return UpdateInfo{.Version = kVersion};
  http::Request request;
  request.url = url;
  http::Options opts;
  opts.timeout = kCheckTimeout;
  auto response = http::send(request, opts);
  if (!response) return std::unexpected(base::wrap("检查更新失败", response.error()));
  if (response->status() != 200) return base::fail(base::strf("更新服务器返回状态码 %d", response->status()));
  auto body = response->readAll(kDescriptionLimit);
  if (!body) return std::unexpected(base::wrap("解析更新信息失败", body.error()));
  auto info = decodeUpdateInfo(*body);
  if (!info) return std::unexpected(base::wrap("解析更新信息失败", info.error()));
  return info;
}

Result<std::string> Service::DownloadUpdate(const std::string& url) {
  // Every download writes the same file.
  std::unique_lock lock(downloadMu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::fail("已有更新正在下载");
  auto dir = fs::tempDir();
  if (!dir) return std::unexpected(base::wrap("创建临时文件失败", dir.error()));
  const std::string path = base::path::join(*dir, kDownloadName);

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
  auto got = http::download(request, path, opts, [this](uint64_t received, std::optional<uint64_t> total) {
    received_ = received;
    total_ = total.value_or(0);
  });
  if (got) return path;
  const auto& f = got.error();
  switch (f.stage) {
    case http::Stage::Send: return std::unexpected(base::wrap("下载更新失败", f.error));
    case http::Stage::Status: return base::fail(base::strf("下载服务器返回状态码 %d", f.status));
    case http::Stage::CreateFile: return std::unexpected(base::wrap("创建临时文件失败", f.error));
    case http::Stage::WriteFile: return std::unexpected(base::wrap("写入更新文件失败", f.error));
    case http::Stage::Body: break;
  }
  return std::unexpected(base::wrap("下载更新时出错", f.error));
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

  // Our publisher is whoever signed the running program.
  std::optional<std::string> publisher;
  {
    auto self = codesign::open(*exe);
    if (!self) return std::unexpected(base::wrap("读取当前程序签名失败", self.error()));
    auto sig = self->verify();
    if (!sig) return std::unexpected(base::wrap("读取当前程序签名失败", sig.error()));
    if (sig->present) {
      publisher = sig->subject;
    } else {
      kLog.line(
          "the running program is not signed (a development build): an update signed by any publisher is accepted");
    }
  }
  auto check = [&](const codesign& file) -> Status {
    auto sig = file.verify();
    if (!sig) return std::unexpected(base::wrap(kSignatureRefused, sig.error()));
    if (!sig->present) return base::fail(std::string(kSignatureRefused) + ": the file is not signed");
    if (publisher && sig->subject != *publisher)
      return base::fail(base::strf("%s: signed by \"%s\", not by this program's publisher \"%s\"", kSignatureRefused,
                                   sig->subject.c_str(), publisher->c_str()));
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
  auto pid = platform::process::start(*cmd, {"/c", std::string(".\\") + kUpdateFolder + "\\" + kScriptName}, start);
  if (!pid) return std::unexpected(pid.error());
  kLog.f("update script started for %s", exe->c_str());
  return *pid;
}

}  // namespace kelvaro::updater
