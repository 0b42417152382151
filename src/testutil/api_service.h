// The reference cloud service (kelvaro-api, a native Linux program) started for a test on
// 127.0.0.1 with a fresh SQLite file: natively, and under Wine (through Wine and run-child.sh,
// which ends it with the test). Its standard error, the service's whole log, can be read at any
// time. One ApiService belongs to one thread.
#pragma once

#include <string>

#include "testutil/testutil.h"

namespace kelvaro::testutil {

class ApiService {
 public:
  // Starts the service and waits (up to 60 s) until it accepts connections; failures are test
  // failures (ok() is then false). Password hashing is made cheap, since tests hash many.
  ApiService();
  ~ApiService();  // stops the service
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  bool ok() const { return !base_.empty(); }
  // "http://127.0.0.1:PORT".
  const std::string& base() const { return base_; }
  // Everything the service has logged so far.
  std::string log() const;
  // Stops the service and waits until its log is complete (the process has ended).
  void stop();

 private:
  TempDir dir_;
  std::string out_, err_;
  std::string base_;
  bool stopped_ = false;
};

}  // namespace kelvaro::testutil
