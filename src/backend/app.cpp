/*
 * Builds the backend's services, publishes them to the shell bridge by name, and starts and stops
 * them. New() opens the history database first and gives up only if that fails; it then creates
 * the services in the order their callbacks need. Services reach each other through small lambdas
 * set in their configurations, so the scanner can ask for rule roots and the cleaner for scan
 * results. Those lambdas and the bridge hold plain pointers, so the Application must outlive any
 * call made through them.
 */
#include "backend/app.h"

#include "backend/analyzer/table_source.h"
#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/cli/schedule.h"
#include "backend/platform/fs.h"

namespace kelvaro {
namespace {
// The ticked community rule entries, a JSON list of ids.
constexpr const char* kRuleChoiceSetting = "rule_entries_enabled";
}  // namespace

// A variable that is set but empty counts as unset, so the result falls back to kDefaultApiBase in
// both cases.
std::string apiBaseURL() {
  auto v = platform::fs::getEnv("KELVARO_API_BASE");
  return v && !v->empty() ? *v : kDefaultApiBase;
}

// Only a database that cannot be opened stops the start. Failing to mark old cleanups is logged
// and the start goes on.
base::Result<std::unique_ptr<Application>> New() {
  auto db = storage::Database::Initialize();
  if (!db) return base::fail(base::wrap("数据库初始化失败", db.error()));
  // The single-instance guard has run: no other process works on this history, so a cleanup
  // still "running" was cut short when its process ended. Its recorded files stay with it.
  if (auto n = (*db)->InterruptRunningTasks(); !n)
    base::logf("history: cannot mark cut-short cleanups interrupted: %s", n.error().text().c_str());
  else if (*n > 0)
    base::logf("history: %lld cleanup(s) cut short by an earlier exit marked interrupted", static_cast<long long>(*n));
  // Lives on the heap from the beginning, so the address captured below stays valid when the
  // unique_ptr is returned.
  auto app = std::make_unique<Application>();
  app->db = *db;
  app->apiClient = api::NewClient(apiBaseURL());
  rules::Service::Config rulesConfig;
  rulesConfig.folder = base::path::join(storage::dataFolder(), "rules");
  // Loading and saving must use the same key, or the ticked entries would be lost at the next
  // start. Both lambdas hold their own copy of the database handle.
  rulesConfig.loadChoice = [db = app->db] { return db->GetSetting(kRuleChoiceSetting); };
  rulesConfig.saveChoice = [db = app->db](const std::string& v) { return db->UpdateSetting(kRuleChoiceSetting, v); };
  // RegistryService does not exist yet at this point, so the lambda captures the application and
  // looks the service up on each call. Capturing the service's pointer here would store null for
  // good. Until it exists, the answer is an empty result.
  rulesConfig.removeRegistryKeys = [app = app.get()](const std::vector<registry::Service::RuleKey>& keys) {
    return app->RegistryService ? app->RegistryService->removeRuleKeys(keys) : registry::RegCleanResult{};
  };
  app->RulesService = std::make_unique<rules::Service>(std::move(rulesConfig));
  scanner::Service::Config scanConfig;
  // Captures the pointer itself, which works because RulesService was created just above. Moving
  // the scanner before it would capture null.
  scanConfig.ruleRoots = [r = app->RulesService.get()](const std::vector<std::string>& ids) {
    return r->ruleRoots(ids);
  };
  app->ScanService = std::make_unique<scanner::Service>(std::move(scanConfig));
  cleaner::Service::Options cleanOptions;
  // Lets the cleaner ask the scanner what it recorded for these paths. The scanner must therefore
  // be created first.
  cleanOptions.scanned = [scan = app->ScanService.get()](const std::vector<std::string>& paths) {
    return scan->scannedAs(paths);
  };
  cleanOptions.groupMembers = [scan = app->ScanService.get()](const std::vector<int64_t>& groups) {
    return scan->groupMembers(groups);
  };
  cleanOptions.emptiedFolders = [r = app->RulesService.get()](const std::vector<std::string>& categories) {
    auto f = r->removeSelfFolders(categories);
    // Moves the two lists from the rules service's type into the cleaner's own type.
    return cleaner::EmptiedFolderRules{std::move(f.roots), std::move(f.keep)};
  };
  app->CleanService = std::make_unique<cleaner::Service>(app->db, std::move(cleanOptions));
  app->SysInfoService = std::make_unique<sysinfo::Service>();
  app->StorageService = std::make_unique<storage::Service>(app->db);
  app->UserService = std::make_unique<user::Service>(app->db, app->apiClient);
  app->FeedbackService = std::make_unique<feedback::Service>(app->apiClient);
  // The result is not looked at, so a token that cannot be loaded does not stop the start.
  app->UserService->LoadToken();
  // A local NTFS volume is measured from its file table where it can be read; the folder walk
  // serves everything else.
  analyzer::Service::Config analyzerConfig;
  analyzerConfig.sources = {std::make_shared<analyzer::TableSource>()};
  app->AnalyzerService = std::make_unique<analyzer::Service>(std::move(analyzerConfig));
  app->RegistryService = std::make_unique<registry::Service>();
  app->UpdaterService = std::make_unique<updater::Service>();
  return app;
}

// The strings are the names callers use, separate from the C++ names, so changing one breaks its
// callers even though everything still compiles. Call this after New(), when all service pointers
// are set.
void Application::bindServices(shell::Bridge& bridge) {
  using Scan = scanner::Service;
  bridge.bind("scanner", ScanService.get())
      .method("Scan", &Scan::Scan)
      .method("GetProgress", &Scan::GetProgress)
      .method("GetScanResult", &Scan::GetScanResult)
      .method("GetResultPage", &Scan::GetResultPage)
      .method("CancelScan", &Scan::CancelScan)
      .method("ClearScanCache", &Scan::ClearScanCache);
  using Clean = cleaner::Service;
  bridge.bind("cleaner", CleanService.get())
      .method("ExecuteClean", &Clean::ExecuteClean)
      .method("OpenRecycleBin", &Clean::OpenRecycleBin);
  using Sys = sysinfo::Service;
  bridge.bind("sysinfo", SysInfoService.get())
      .method("GetSystemInfo", &Sys::GetSystemInfo)
      .method("GetDrives", &Sys::GetDrives)
      .method("GetDeviceID", &Sys::GetDeviceID);
  using S = storage::Service;
  // The two weekly cleanup calls are free functions in cli that take the database, not methods of
  // the storage service. They are bound as raw handlers, which check their arguments themselves.
  bridge.bind("storage", StorageService.get())
      .method("GetTasks", &S::GetTasks)
      .method("GetTaskCount", &S::GetTaskCount)
      .method("GetTaskFiles", &S::GetTaskFiles)
      .method("DeleteTask", &S::DeleteTask)
      .method("ClearAllTasks", &S::ClearAllTasks)
      .method("GetTotalFreedBytes", &S::GetTotalFreedBytes)
      .method("GetDailyCleanedBytes", &S::GetDailyCleanedBytes)
      .method("GetMonthlyStats", &S::GetMonthlyStats)
      .method("GetSetting", &S::GetSetting)
      .method("SetSetting", &S::SetSetting)
      .method("OpenDataFolder", &S::OpenDataFolder)
      .raw("GetWeeklyCleanup",
           [db = db](const shell::Json& args) -> base::Result<shell::Json> {
             // Anything but an empty array is refused, a missing array included.
             if (!args.is_array() || !args.empty()) return base::fail("storage.GetWeeklyCleanup: expected 0 arguments");
             if (!db) return base::fail("no history database");
             return cli::GetWeeklyCleanup(*db);
           })
      .raw("SetWeeklyCleanup", [db = db](const shell::Json& args) -> base::Result<shell::Json> {
        if (!args.is_array() || args.size() != 1) return base::fail("storage.SetWeeklyCleanup: expected 1 argument");
        // The argument is decoded before the database is checked, so a malformed one is reported
        // as such even without a database.
        auto w = shell::detail::fromJson<cli::WeeklyCleanup>(args[0]);
        if (!w) return base::fail("storage.SetWeeklyCleanup: argument 1: " + w.error().text());
        if (!db) return base::fail("no history database");
        return cli::SetWeeklyCleanup(*db, *w);
      });
  using U = user::Service;
  bridge.bind("user", UserService.get())
      .method("Register", &U::Register)
      .method("Login", &U::Login)
      .method("GetProfile", &U::GetProfile)
      .method("UpdateProfile", &U::UpdateProfile)
      .method("ChangePassword", &U::ChangePassword)
      .method("UpdateStats", &U::UpdateStats)
      .method("StoreToken", &U::StoreToken)
      .method("LoadToken", &U::LoadToken);
  using F = feedback::Service;
  bridge.bind("feedback", FeedbackService.get()).method("Submit", &F::Submit).method("List", &F::List);
  using A = analyzer::Service;
  bridge.bind("analyzer", AnalyzerService.get())
      .method("StartAnalyze", &A::StartAnalyze)
      .method("GetProgress", &A::GetProgress)
      .method("GetResult", &A::GetResult)
      .method("CancelAnalyze", &A::CancelAnalyze)
      .method("GetTree", &A::GetTree)
      .method("AnalyzePath", &A::AnalyzePath)
      .method("OpenLocation", &A::OpenLocation)
      .method("ClearCache", &A::ClearCache);
  using R = registry::Service;
  bridge.bind("registry", RegistryService.get()).method("Scan", &R::Scan).method("CleanIssues", &R::CleanIssues);
  using Up = updater::Service;
  bridge.bind("updater", UpdaterService.get())
      .method("GetVersion", &Up::GetVersion)
      .method("IsPackaged", &Up::IsPackaged)
      .method("CheckForUpdate", &Up::CheckForUpdate)
      .method("DownloadUpdate", &Up::DownloadUpdate)
      .method("GetDownloadProgress", &Up::GetDownloadProgress)
      .method("ApplyUpdate", &Up::ApplyUpdate);
  using Ru = rules::Service;
  bridge.bind("rules", RulesService.get())
      .method("AddRuleFile", &Ru::AddRuleFile)
      .method("GetRuleFiles", &Ru::GetRuleFiles)
      .method("RemoveRuleFile", &Ru::RemoveRuleFile)
      .method("GetRuleEntries", &Ru::GetRuleEntries)
      .method("SetRuleEnabled", &Ru::SetRuleEnabled)
      .method("CleanRuleRegistry", &Ru::CleanRuleRegistry);
}

// The ping decides only which line is logged; a service out of reach does not fail the start. The
// call waits for the ping to end.
void Application::Startup() {
  if (apiClient && apiClient->Ping())
    base::logf("Kelvaro v%s 启动完成 — 云服务已连接", kVersion);
  else
    base::logf("Kelvaro v%s 启动完成 — 离线模式", kVersion);
}

// Clears the caches first and closes the database last. Each pointer is checked, so this also
// works on an application that was only partly filled.
void Application::Shutdown() {
  if (AnalyzerService) AnalyzerService->ClearCache();
  // A running scan keeps its cache; an idle one leaves no file behind.
  if (ScanService && !ScanService->scanRunning()) ScanService->ClearScanCache();
  if (db) {
    // A failed close is only logged, so the shutdown runs to its end.
    if (auto st = db->Close(); !st) base::logf("close history database: %s", st.error().text().c_str());
  }
  base::logLine("Kelvaro 已退出");
}

}  // namespace kelvaro
