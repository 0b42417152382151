// The composition root: builds every service once, owns them for the life of the process, binds
// their methods to the window shell in the page's order, and runs the start-up and shut-down
// hooks. The fields are written by New before serving starts and only read afterwards, so they
// need no lock; each service does its own locking.
#pragma once

#include <memory>

#include "backend/api/client.h"
#include "backend/analyzer/service.h"
#include "backend/cleaner/cleaner.h"
#include "backend/feedback/service.h"
#include "backend/registry/service.h"
#include "backend/rules/service.h"
#include "backend/scanner/scanner.h"
#include "backend/shell/bridge.h"
#include "backend/storage/database.h"
#include "backend/storage/tasks.h"
#include "backend/sysinfo/collector.h"
#include "backend/user/service.h"
#include "backend/updater/service.h"

namespace kelvaro {

// The program's version text, as the update service reports it.
inline constexpr const char* kVersion = updater::kVersion;

class Application {
 public:
  std::unique_ptr<scanner::Service> ScanService;
  std::unique_ptr<cleaner::Service> CleanService;
  // System information and the device identifier; it keeps no state.
  std::unique_ptr<sysinfo::Service> SysInfoService;
  // The history and statistics service.
  std::unique_ptr<storage::Service> StorageService;
  std::unique_ptr<user::Service> UserService;
  std::unique_ptr<feedback::Service> FeedbackService;
  // The disk-space analyzer: analysis runs, the size tree cache and browsing.
  std::unique_ptr<analyzer::Service> AnalyzerService;
  // The registry cleaner; it keeps no state.
  std::unique_ptr<registry::Service> RegistryService;
  // Self-update: version, update check, download and hand-over.
  std::unique_ptr<updater::Service> UpdaterService;
  // Community rule files: kept files, their entries and the user's choice; folders for scans.
  std::unique_ptr<rules::Service> RulesService;

  // Binds the services' methods in the page's order: scanner, cleaner, sysinfo, storage, user,
  // feedback, analyzer, registry, updater, and the community rules last.
  void bindServices(shell::Bridge& bridge);

  // Runs once when the shell starts serving: checks the cloud service and logs the start.
  void Startup();
  // Runs once when the window has ended: clears the analyzer's tree cache and the scan cache, closes the history
  // database, logs the exit.
  void Shutdown();

 private:
  friend base::Result<std::unique_ptr<Application>> New();
  std::shared_ptr<storage::Database> db;   // shared by the cleaner, storage and user services
  std::shared_ptr<api::Client> apiClient;  // shared by the user and feedback services and Startup
};

// The cloud service's base URL: KELVARO_API_BASE when set and not empty, else this default.
inline constexpr const char* kDefaultApiBase = "https://api.kelvaro.com";
std::string apiBaseURL();

// Opens the history database, marks the cleanups that an earlier process left running as
// interrupted, and builds every service, then restores a stored login (which may wait for the
// cloud service up to its time-out). Call it only after EnsureSingleInstance said this is the one
// instance. Fails (nothing built) when the database cannot be opened: "数据库初始化失败: <error>".
base::Result<std::unique_ptr<Application>> New();

}  // namespace kelvaro
