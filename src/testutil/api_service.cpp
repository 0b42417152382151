/*
 * Runs the service as a child process and deals with it only through files in the test's temporary
 * folder. The constructor hands the helper program the two output paths, then the service's own
 * command line, and polls the first output for the announced address. stop() asks for the end with
 * one marker file next to that output and waits for another, so no process handle is kept.
 */
#include "testutil/api_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "testutil/test_server.h"

namespace kelvaro::testutil {

namespace fs = platform::fs;

ApiService::ApiService() : out_(dir_ / "api.out"), err_(dir_ / "api.err") {
  const std::vector<std::string> args = {hostPath(out_),
                                         hostPath(err_),
                                         KELVARO_API_SERVER_PATH,
                                         "--listen",
                                         "127.0.0.1",
                                         "--port",
                                         "0",
                                         "--db",
                                         hostPath(dir_ / "api.db"),
                                         "--weak-hashes-for-tests",
                                         "--argon2-memory",
                                         "8192",
                                         "--argon2-passes",
                                         "1"};
  auto started = platform::process::start(nativePath(KELVARO_RUN_CHILD_PATH), args);
  if (!started) {
    // Not fatal to the test by itself: base_ stays empty, which is what ok() reports.
    ADD_FAILURE() << "start kelvaro-api: " << started.error().text();
    return;
  }
  const std::string mark = "KELVARO_API_LISTENING=";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    auto text = fs::readFile(out_);
    if (text) {
      if (size_t at = text->find(mark); at != std::string::npos) {
        const size_t eol = text->find('\n', at);
        if (eol != std::string::npos) {
          base_ = "http://" + text->substr(at + mark.size(), eol - at - mark.size());
          return;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "kelvaro-api did not start: " << log();
}

std::string ApiService::log() const { return fs::readFile(err_).value_or(""); }

void ApiService::stop() {
  // The destructor calls this again after an explicit stop.
  if (stopped_) return;
  stopped_ = true;
  (void)fs::writeFile(out_ + ".stop", "");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(out_ + ".done") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

ApiService::~ApiService() { stop(); }

}  // namespace kelvaro::testutil
