// Fixtures of the service's tests: child processes with their output in files, the service
// started as its own process, a small HTTP client (libcurl), a private PostgreSQL server and
// test certificates. Linux only. Processes are started and stopped from the test's main thread
// (a child's death signal follows the thread that started it); requests may come from any.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvaro::server::testing {

using Json = nlohmann::json;

// A process started with fork and exec; stdout and stderr go to files. Ended (SIGKILL) when the
// object goes without stop(), and when the test program dies.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;           // argv[0] is the full path of the program
    std::map<std::string, std::string> env;  // over the test's own environment
    std::string stdoutPath;
    std::string stderrPath;
    std::optional<std::pair<uid_t, gid_t>> runAs;  // drop to this user first (when root)
    int deathSignal = SIGKILL;                     // sent to the child when the test program dies
  };
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when fork fails; an exec failure shows as exit status 127.
  bool start(const Options& options);
  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to timeoutMs for the exit; the exit status, 128+signal, or -1 on time-out.
  int wait(int timeoutMs);
  // Sends the signal and waits; SIGKILL after timeoutMs. The exit status as wait() gives it.
  int stop(int signal = SIGTERM, int timeoutMs = 20000);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string readFile(const std::string& path);

// kelvaro-api started on 127.0.0.1, port 0, with the given flags and environment.
class ApiServer {
 public:
  explicit ApiServer(std::string folder) : folder_(std::move(folder)) {}
  // False (with the reason in error()) when the service exits or does not announce its address
  // within 60 s.
  bool start(std::vector<std::string> flags, std::map<std::string, std::string> env = {}, bool tls = false);
  int stop();  // SIGTERM; the exit status
  // The exit status of a run that is expected to end by itself (a refused configuration).
  int runToEnd(std::vector<std::string> flags, std::map<std::string, std::string> env = {});
  std::string url(const std::string& path) const { return base_ + path; }
  const std::string& hostPort() const { return hostPort_; }
  // Everything the service wrote on stdout and stderr, in all its runs.
  std::string output() const;
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  Child child_;
  std::string base_, hostPort_, error_;
  std::vector<std::string> outputs_;
};

struct Response {
  long status = 0;  // 0: no answer (see error)
  std::string contentType;
  std::string body;
  std::string error;                                         // libcurl's text when there was no answer
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  Json json() const;
  // The value of the header (name in lower case), or "" when absent.
  std::string header(const std::string& name) const;
  // The "error" text of an error answer, or "" (also when the body is not JSON).
  std::string errorText() const;
};

struct RequestOptions {
  std::string token;                 // sent as Authorization: Bearer
  std::string caFile;                // trusted certificate authority for HTTPS
  std::string sourceAddress;         // local address to connect from (e.g. 127.0.0.2)
  std::vector<std::string> headers;  // more header lines, "Name: value"
};

Response request(const std::string& method, const std::string& url,
                 const std::optional<std::string>& body = std::nullopt, const RequestOptions& options = {});
inline Response postJson(const std::string& url, const Json& body, const RequestOptions& options = {}) {
  return request("POST", url, body.dump(), options);
}

// Sends raw bytes on a new connection to host:port and reads the answer until the server closes
// the connection or timeoutMs passes; the bytes received.
std::string rawExchange(const std::string& hostPort, const std::string& bytes, int timeoutMs);

// A PostgreSQL server of its own, on a Unix socket in a temporary folder, started on first use
// and stopped at the end of the test program. Its superuser has a random password, so clients
// must give one. When the tests run as root, the server runs as the postgres system user (or
// nobody), since it refuses to run as root.
class PgServer {
 public:
  static PgServer* instance();  // null with the reason in startError() when it cannot start
  static const std::string& startError();
  static void shutdown();

  // A new empty database; its connection string holds no password.
  std::string createDatabase();
  const std::string& password() const { return password_; }
  // Every row of every table of the database, as text.
  std::string dump(const std::string& conninfo);
  // Runs SQL on the database (the one createDatabase gave); a failure fails the test.
  void exec(const std::string& conninfo, const std::string& sql);

 private:
  bool startServer(std::string& error);
  std::string adminConninfo(const std::string& db) const;
  std::string folder_;
  std::string password_;
  Child server_;
  int databases_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (for programs that cannot pick their own).
int freeLoopbackPort();

// nginx started by the test as a child process (never as a system service): its configuration,
// pid file, logs and temporary folders all in the given folder, serving on loopback until stopped.
class Nginx {
 public:
  explicit Nginx(std::string folder) : folder_(std::move(folder)) {}
  ~Nginx() { stop(); }
  // The http block's contents; what nginx needs around it (pid, logs, temporary folders, no
  // daemon, one process) is added here. Waits until port answers on 127.0.0.1. False with the
  // reason in error() when nginx is not installed, exits or does not listen within 60 s.
  bool start(const std::string& httpBlock, int port);
  int stop();
  const std::string& error() const { return error_; }
  std::string log() const;

 private:
  std::string folder_;
  Child child_;
  std::string error_;
};

// A certificate authority and a server certificate it signed for 127.0.0.1 and localhost, as PEM
// files in the folder: ca.pem, server.pem, server.key; other.key is an unrelated key.
void makeTestCertificates(const std::string& folder);

}  // namespace kelvaro::server::testing
