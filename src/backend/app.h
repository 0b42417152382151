// The composition root: builds every service once, owns them for the life of the process, binds
// their methods to the window shell in the page's order, and runs the start-up and shut-down
// hooks. The fields are written by New before serving starts and only read afterwards, so they
// need no lock; each service does its own locking.
#pragma once

#include <memory>

#include "backend/analyzer/service.h"
#include "backend/cleaner/cleaner.h"
#include "backend/registry/service.h"
#include "backend/scanner/scanner.h"
#include "backend/shell/bridge.h"
#include "backend/storage/database.h"
#include "backend/storage/tasks.h"
#include "backend/sysinfo/collector.h"

namespace kelvaro {

// The program's version text, as the update service reports it.
inline constexpr const char* kVersion = "2.5.0";

class Application {
 public:
  std::unique_ptr<scanner::Service> ScanService;
  std::unique_ptr<cleaner::Service> CleanService;
  // System information and the device identifier; it keeps no state.
  std::unique_ptr<sysinfo::Service> SysInfoService;
  // The history and statistics service.
  std::unique_ptr<storage::Service> StorageService;
  // The disk-space analyzer: analysis runs, the size tree cache and browsing.
  std::unique_ptr<analyzer::Service> AnalyzerService;
  // The registry cleaner; it keeps no state.
  std::unique_ptr<registry::Service> RegistryService;

  // Binds the services' methods in the page's order: scanner, cleaner, sysinfo, storage, user,
  // feedback, analyzer, registry, updater (those that exist in this build).
  void bindServices(shell::Bridge& bridge);

  // Runs once when the shell starts serving: checks the cloud service and logs the start.
  void Startup();
  // Runs once when the window has ended: clears the analyzer's tree cache and the scan cache, closes the history database, logs the
  // exit.
  void Shutdown();

 private:
  friend std::unique_ptr<Application> New();
  std::shared_ptr<storage::Database> db;  // shared by the cleaner, storage and user services
};

// Opens the history database and builds every service. A database failure is logged as
// "数据库初始化失败: <error>" and ends the program with status 1.
std::unique_ptr<Application> New();

}  // namespace kelvaro
