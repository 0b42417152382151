/*
 * Runs the real kelvaro-api, PostgreSQL and nginx programs as child processes for GoogleTest tests
 * and talks to them over HTTP, raw sockets and libpq. Child is the base of it all: it forks, reaps
 * and stops one process, and the three server wrappers add arguments, output files and a polling
 * loop that waits until the program is ready. One PostgreSQL server is shared by the whole test
 * program and removed after the last test, while each createDatabase call adds a database to it.
 * The certificate helpers write a small CA and a server certificate for TLS tests.
 */
#include "server/testing.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvaro::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each byte becomes two digits, high half first: 0xa7 gives "a7", so randomHex(16) returns 32
// characters.
std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

}  // namespace

// A file that can't be opened reads as an empty string. The start loops depend on this, since they
// may poll an output file before the child has created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Child ----

Child::~Child() {
  // A status of 0 or more means the process has been reaped. Its pid may then belong to another
  // process, so it must not be signalled again.
  if (pid_ > 0 && status_ < 0) stop(SIGKILL, 5000);
}

// Returns true as soon as the fork succeeds. Later trouble shows up only as an exit status from
// wait(): 126 when redirecting the streams or changing the user failed, 125 when the parent was
// already gone, 127 when execve failed.
bool Child::start(const Options& o) {
  // The child inherits this environment, with the entries in o.env replacing those of the same
  // name. Skipping the inherited ones here keeps a name from appearing twice. All strings and
  // arrays are built before fork() because allocating memory in the child could deadlock if
  // another thread held the heap lock.
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!o.env.count(name)) envText.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env) envText.push_back(k + "=" + v);
  // These arrays point into o.argv and envText, so neither may change before execve. Both end with
  // the null pointer that execve requires.
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  status_ = -1;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int in = open("/dev/null", O_RDONLY);
    int out = open(o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(o.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Closes everything above the three standard streams, so the program does not keep the test's
    // sockets, pipes or files open.
    close_range(3, ~0u, 0);
    if (o.runAs) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups or its gid.
      if (setgroups(0, nullptr) != 0 || setgid(o.runAs->second) != 0 || setuid(o.runAs->first) != 0) _exit(126);
    }
    // After the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, o.deathSignal);
    // The death signal covers only a parent that dies after the prctl call. If it died earlier,
    // the child already has another parent and would never get the signal, so it leaves here.
    // Linux ties the signal to the thread that forked, so that thread must live as long as the
    // child is needed.
    if (getppid() != parent) _exit(125);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

// Asking also reaps: if the process has ended, wait(0) stores its status, and a later wait() or
// stop() returns that stored value.
bool Child::running() { return pid_ > 0 && status_ < 0 && wait(0) < 0; }

// Returns the exit code, or 128 plus the signal number: exit(3) gives 3, death by SIGKILL (9)
// gives 137. The result is -1 if nothing was started, the time ran out or waitpid failed. The
// deadline is checked after waitpid, so a timeout of 0 still polls once.
int Child::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    // With WNOHANG the result is 0 while the process is still running, which leads to the deadline
    // check and another round.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 || Clock::now() >= deadline) return -1;
    sleepMs(5);
  }
}

// Sends the given signal and allows timeoutMs for an orderly end, then falls back to SIGKILL with
// 10 more seconds. A process that was already reaped is not signalled; its stored status is
// returned.
int Child::stop(int signal, int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  kill(pid_, signal);
  int st = wait(timeoutMs);
  if (st < 0) {
    kill(pid_, SIGKILL);
    st = wait(10000);
  }
  return st;
}

// ---- ApiServer ----

namespace {
int gRuns = 0;  // numbers the output files of every run in the test program
}  // namespace

// Port 0 lets the kernel choose a free port, so the real address has to come from the line the
// server prints on stdout. The tls argument only selects the scheme of base_; the flags that turn
// TLS on must come from the caller.
bool ApiServer::start(std::vector<std::string> flags, std::map<std::string, std::string> env, bool tls) {
  const int run = ++gRuns;
  const std::string out = folder_ + "/api-" + std::to_string(run) + ".out";
  const std::string err = folder_ + "/api-" + std::to_string(run) + ".err";
  outputs_.push_back(out);
  outputs_.push_back(err);
  std::vector<std::string> argv = {KELVARO_API_BINARY, "--listen", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (!child_.start(Child::Options{argv, env, out, err, std::nullopt, SIGKILL})) {
    error_ = "fork failed";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const std::string marker = "KELVARO_API_LISTENING=";
  while (Clock::now() < deadline) {
    std::string text = readFile(out);
    size_t at = text.find(marker);
    size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      hostPort_ = text.substr(at + marker.size(), end - at - marker.size());
      base_ = (tls ? "https://" : "http://") + hostPort_;
      return true;
    }
    // Checked after the output, so a server that announced its address and then ended is still
    // reported as started. The wait(0) below returns the status that running() has just stored.
    if (!child_.running()) {
      error_ = "kelvaro-api exited with " + std::to_string(child_.wait(0)) + ": " + readFile(err);
      return false;
    }
    sleepMs(10);
  }
  error_ = "kelvaro-api did not announce its address: " + readFile(err);
  child_.stop(SIGKILL);
  return false;
}

int ApiServer::stop() { return child_.stop(SIGTERM); }

// For runs that are expected to end by themselves. No listen address or port is added, and
// hostPort_ and base_ stay as they were. After 60 seconds the process is killed, which normally
// gives 137; a failed fork gives -1.
int ApiServer::runToEnd(std::vector<std::string> flags, std::map<std::string, std::string> env) {
  const int run = ++gRuns;
  const std::string out = folder_ + "/api-" + std::to_string(run) + ".out";
  const std::string err = folder_ + "/api-" + std::to_string(run) + ".err";
  outputs_.push_back(out);
  outputs_.push_back(err);
  std::vector<std::string> argv = {KELVARO_API_BINARY};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (!child_.start(Child::Options{argv, env, out, err, std::nullopt, SIGKILL})) return -1;
  int st = child_.wait(60000);
  if (st < 0) st = child_.stop(SIGKILL);
  return st;
}

// Joins stdout and stderr of every run this object has made, oldest first, not just the latest
// one.
std::string ApiServer::output() const {
  std::string all;
  for (const auto& path : outputs_) all += readFile(path);
  return all;
}

// ---- HTTP ----

Json Response::json() const { return Json::parse(body, nullptr, false); }

// Names are stored in lower case by collectHeader and compared exactly, so ask for "content-type",
// not "Content-Type". If a header occurs more than once, the first one wins.
std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string Response::errorText() const {
  // A body that is not valid JSON parses to a discarded value instead of throwing. That value is
  // not an object, so the result is then an empty string.
  Json j = json();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return {};
}

namespace {

// libcurl may deliver the body in several pieces, so each is appended. Returning anything but the
// full size would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. "Content-Type: text/plain\r\n" is stored as
// "content-type" and "text/plain"; the status line and the blank line at the end have no colon and
// are skipped.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    static_cast<Response*>(out)->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlInit() { curl_global_cleanup(); }
};

}  // namespace

// A failed transfer is reported through r.error, with the status left at its initial value. An
// HTTP error such as 404 is not a failed transfer: it fills in status and body as usual.
Response request(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                 const RequestOptions& options) {
  // Being a function-local static, this is set up once, on the first request, even if several
  // threads arrive together, and is cleaned up at program exit.
  static CurlInit init;
  Response r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // curl_slist_append copies the string, so the temporary strings passed below may go away at
  // once.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!options.token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + options.token).c_str());
  for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Replaces only the method word in the request. Whether a body is sent depends on POSTFIELDS
  // below, so DELETE or PUT can carry one too.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for its timeouts, which would not work well in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  if (body) {
    // libcurl keeps the pointer rather than a copy, so body must outlive the transfer. The
    // explicit size lets bodies with zero bytes through, and an empty string is sent as an empty
    // body, unlike nullopt.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.sourceAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, options.sourceAddress.c_str());
  CURLcode rc = curl_easy_perform(c);
  // The handle refers to this list during the transfer, so it can be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    r.error = std::string(curl_easy_strerror(rc)) + ": " + errbuf;
    return r;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The string belongs to the curl handle and stays null if the server sent no Content-Type, hence
  // the check and the copy.
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type) r.contentType = type;
  return r;
}

// Sends the bytes exactly as given over plain TCP, so a test controls every character of the
// request. hostPort needs a numeric IPv4 address and a port. Whatever has arrived by the end of
// the answer, a closed connection, an error or the timeout is returned, possibly nothing.
std::string rawExchange(const std::string& hostPort, const std::string& bytes, int timeoutMs) {
  const size_t colon = hostPort.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Done once the head and the body its Content-Length announces are in.
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) {
          // 16 is the length of "Content-Length: ", and stoul stops at the line end. With the
          // blank line found at offset 40 and a length of 5, the answer is complete at 40 + 4 + 5
          // = 49 bytes. Without this header, reading goes on until the connection closes or time
          // runs out.
          size_t len = std::stoul(got.substr(cl + 16));
          if (got.size() >= head + 4 + len) break;
        }
      }
      // Each poll gets only the time that is left, so a server that sends little by little can't
      // stretch the total beyond timeoutMs.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// ---- PostgreSQL ----

namespace {

PgServer* gPg = nullptr;
// Stays true after a failed start, so later tests get a null pointer at once instead of each
// repeating a slow attempt. It is not reset by shutdown() either, so the server is never started a
// second time.
bool gPgTried = false;
std::string gPgError;

// The server binaries of the newest PostgreSQL installed from Debian's packages.
std::string pgBinDir() {
  glob_t g{};
  std::vector<std::string> dirs;
  if (glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) dirs.push_back(std::filesystem::path(g.gl_pathv[i]).parent_path());
  globfree(&g);
  if (dirs.empty()) return {};
  // Takes the directory above bin as a number: "/usr/lib/postgresql/15/bin" gives 15. Comparing
  // numbers matters, because as text "9" would sort after "15".
  auto version = [](const std::string& d) {
    return std::atoi(std::filesystem::path(d).parent_path().filename().c_str());
  };
  return *std::max_element(dirs.begin(), dirs.end(), [&](auto& a, auto& b) { return version(a) < version(b); });
}

// Owns the connection. PQconnectdb returns an object even when connecting fails, so ok() must be
// asked first, and the error text can still be read from c.
struct PgConn {
  explicit PgConn(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {}
  ~PgConn() { PQfinish(c); }
  bool ok() const { return PQstatus(c) == CONNECTION_OK; }
  PGconn* c;
};

class PgEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { PgServer::shutdown(); }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and calls TearDown after the last test, which does nothing if no test asked for a server.
[[maybe_unused]] auto* const gPgEnvironment = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

}  // namespace

// Starts the server on first use. Returns null if that failed, with the reason in startError(), so
// callers have to check the pointer.
PgServer* PgServer::instance() {
  if (!gPgTried) {
    gPgTried = true;
    auto pg = std::make_unique<PgServer>();
    if (pg->startServer(gPgError)) {
      gPg = pg.release();
    } else if (!pg->folder_.empty()) {
      // startServer can fail with the server process already running, so it is stopped before the
      // folder it works in is deleted.
      pg->server_.stop(SIGKILL);
      std::error_code ec;
      std::filesystem::remove_all(pg->folder_, ec);
    }
  }
  return gPg;
}

const std::string& PgServer::startError() { return gPgError; }

void PgServer::shutdown() {
  if (!gPg) return;
  // SIGINT asks PostgreSQL for a fast shutdown, which disconnects clients instead of waiting for
  // them to leave.
  gPg->server_.stop(SIGINT, 30000);
  std::error_code ec;
  std::filesystem::remove_all(gPg->folder_, ec);
  delete gPg;
  gPg = nullptr;
}

// A host that starts with a slash makes libpq use a Unix socket in that folder. The port then only
// forms part of the socket's file name, so test programs running at the same time don't collide on
// 5432.
std::string PgServer::adminConninfo(const std::string& db) const {
  return "host=" + folder_ + " port=5432 user=kelvaro dbname=" + db + " password=" + password_;
}

// Leaves folder_ set on failure once it has been created; instance() uses that to decide whether
// there is anything to clean up.
bool PgServer::startServer(std::string& error) {
  const std::string bin = pgBinDir();
  if (bin.empty()) {
    error = "no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)";
    return false;
  }
  char tmpl[] = "/tmp/kelvaro-pg-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error = "mkdtemp failed";
    return false;
  }
  folder_ = tmpl;
  std::optional<std::pair<uid_t, gid_t>> runAs;
  if (geteuid() == 0) {
    // PostgreSQL refuses to run as root.
    const passwd* pw = getpwnam("postgres");
    if (!pw) pw = getpwnam("nobody");
    if (!pw) {
      error = "running as root and neither the postgres nor the nobody user exists";
      return false;
    }
    runAs = std::make_pair(pw->pw_uid, pw->pw_gid);
    // mkdtemp creates the folder for its owner only, so the user that initdb and postgres run as
    // must own it to create files there.
    if (chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error = "chown " + folder_ + " failed";
      return false;
    }
  }
  password_ = randomHex(16);
  const std::string pwfile = folder_ + "/pwfile";
  {
    // Passing the password through a file readable only by its owner keeps it out of initdb's
    // argument list, which other users could see.
    int fd = open(pwfile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, password_.data(), password_.size()) != static_cast<ssize_t>(password_.size())) {
      error = "cannot write " + pwfile;
      return false;
    }
    close(fd);
    if (runAs && chown(pwfile.c_str(), runAs->first, runAs->second) != 0) {
      error = "chown " + pwfile + " failed";
      return false;
    }
  }
  const std::string data = folder_ + "/data";
  Child initdb;
  initdb.start(Child::Options{{bin + "/initdb", "-D", data, "-U", "kelvaro", "--pwfile=" + pwfile,
                               "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"},
                              {},
                              folder_ + "/initdb.log",
                              folder_ + "/initdb.log",
                              runAs,
                              SIGKILL});
  int st = initdb.wait(180000);
  // Deleted before the result is looked at, so the password file goes away whether initdb worked
  // or not.
  unlink(pwfile.c_str());
  if (st != 0) {
    error = "initdb failed (" + std::to_string(st) + "): " + readFile(folder_ + "/initdb.log");
    return false;
  }
  // An empty listen_addresses turns TCP off, leaving the socket that -k puts in folder_. The three
  // settings that are off trade crash durability for speed, which is acceptable because the data
  // is thrown away. SIGINT as the death signal gives the server a fast shutdown if the test
  // program dies.
  server_.start(Child::Options{{bin + "/postgres", "-D", data, "-k", folder_, "-c", "listen_addresses=", "-c",
                                "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
                               {},
                               folder_ + "/postgres.log",
                               folder_ + "/postgres.log",
                               runAs,
                               SIGINT});
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    // PQping reports OK only when the server accepts connections; while it is still starting up,
    // the loop keeps trying.
    if (PQping(adminConninfo("postgres").c_str()) == PQPING_OK) return true;
    if (!server_.running()) break;
    sleepMs(50);
  }
  error = "PostgreSQL did not start: " + readFile(folder_ + "/postgres.log");
  return false;
}

// The counter gives each call its own database, so tests don't see each other's rows. The returned
// string has no password; dump() and exec() append it themselves.
std::string PgServer::createDatabase() {
  const std::string name = "kelvaro_test_" + std::to_string(++databases_);
  PgConn admin(adminConninfo("postgres"));
  if (!admin.ok()) {
    ADD_FAILURE() << "connect to PostgreSQL: " << PQerrorMessage(admin.c);
    return {};
  }
  PGresult* r = PQexec(admin.c, ("CREATE DATABASE " + name).c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) ADD_FAILURE() << "CREATE DATABASE: " << PQresultErrorMessage(r);
  PQclear(r);
  return "host=" + folder_ + " port=5432 user=kelvaro dbname=" + name;
}

// Returns the contents of all tables in the public schema as text, so a test can search for a
// value without knowing the columns.
std::string PgServer::dump(const std::string& conninfo) {
  PgConn c(conninfo + " password=" + password_);
  if (!c.ok()) {
    ADD_FAILURE() << "connect to PostgreSQL: " << PQerrorMessage(c.c);
    return {};
  }
  std::string out;
  PGresult* tables = PQexec(c.c, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'");
  for (int i = 0; i < PQntuples(tables); ++i) {
    const std::string table = PQgetvalue(tables, i, 0);
    out += "== " + table + "\n";
    // Casting the whole row to text gives one line for all columns, such as (1,abc). The quotes
    // keep table names with capitals or reserved words working.
    PGresult* rows = PQexec(c.c, ("SELECT t::text FROM \"" + table + "\" t").c_str());
    for (int j = 0; j < PQntuples(rows); ++j) out += std::string(PQgetvalue(rows, j, 0)) + "\n";
    PQclear(rows);
  }
  PQclear(tables);
  return out;
}

void PgServer::exec(const std::string& conninfo, const std::string& sql) {
  PgConn c(conninfo + " password=" + password_);
  if (!c.ok()) {
    ADD_FAILURE() << "connect to PostgreSQL: " << PQerrorMessage(c.c);
    return;
  }
  PGresult* r = PQexec(c.c, sql.c_str());
  // Only statements that return no rows count as success. A SELECT or an INSERT with RETURNING
  // yields a different status and is reported as a failure.
  if (PQresultStatus(r) != PGRES_COMMAND_OK) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  PQclear(r);
}

// ---- nginx ----

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays zero for bind, so the kernel picks a free one and getsockname reads it back.
  // Nothing reserves it after close(), so the caller should start its listener soon. The result is
  // 0 on failure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {

// A completed connect shows that something is listening. The server sees a connection that closes
// without sending a byte.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The port must be one that httpBlock listens on for 127.0.0.1. It is not written to the
// configuration, only used to find out when nginx is ready.
bool Nginx::start(const std::string& httpBlock, int port) {
  const std::string binary = "/usr/sbin/nginx";
  if (access(binary.c_str(), X_OK) != 0) {
    error_ = binary + " is not installed (Debian package nginx)";
    return false;
  }
  // The results are ignored, so a folder left by an earlier start can be reused. Its parent must
  // exist, since mkdir creates one level only.
  mkdir(folder_.c_str(), 0700);
  for (const char* sub : {"/temp", "/logs"}) mkdir((folder_ + sub).c_str(), 0700);
  const std::string& f = folder_;
  std::ofstream conf(f + "/nginx.conf");
  // "daemon off" and "master_process off" keep nginx in the single process that Child started, so
  // its pid, signals and exit status are those of the server. All paths lie under folder_, so
  // nginx can run without root and leaves the system's logs and temporary folders alone.
  conf << "daemon off;\nmaster_process off;\npid " << f << "/nginx.pid;\nerror_log " << f
       << "/logs/error.log info;\nevents { worker_connections 1024; }\nhttp {\n  access_log " << f
       << "/logs/access.log;\n  client_body_temp_path " << f << "/temp/body;\n  proxy_temp_path " << f
       << "/temp/proxy;\n  fastcgi_temp_path " << f << "/temp/fastcgi;\n  uwsgi_temp_path " << f
       << "/temp/uwsgi;\n  scgi_temp_path " << f << "/temp/scgi;\n"
       << httpBlock << "\n}\n";
  conf.close();
  // -e: the log for the start itself, before the configuration's is open (not the system's).
  if (!child_.start(Child::Options{{binary, "-p", f + "/", "-c", f + "/nginx.conf", "-e", f + "/logs/start.log"},
                                   {},
                                   f + "/logs/stdout",
                                   f + "/logs/stderr",
                                   std::nullopt,
                                   SIGKILL})) {
    error_ = "fork failed";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (accepts(port)) return true;
    if (!child_.running()) {
      error_ = "nginx exited with " + std::to_string(child_.wait(0)) + ": " + log();
      return false;
    }
    sleepMs(20);
  }
  error_ = "nginx did not listen on port " + std::to_string(port) + ": " + log();
  child_.stop(SIGKILL);
  return false;
}

// SIGQUIT lets nginx finish the requests in progress before it exits.
int Nginx::stop() { return child_.stop(SIGQUIT); }

std::string Nginx::log() const {
  return readFile(folder_ + "/logs/start.log") + readFile(folder_ + "/logs/error.log") +
         readFile(folder_ + "/logs/stderr");
}

// ---- certificates ----

namespace {

// One deleter for both OpenSSL types, so the smart pointers below free them with the matching
// function.
struct Freer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<EVP_PKEY, Freer> newKey() { return std::unique_ptr<EVP_PKEY, Freer>(EVP_EC_gen("P-256")); }

// The issuer supplies the key identifier for "keyid" and the certificate's own public key supplies
// "hash", so both must be filled in before the call. A failed ASSERT leaves only this function;
// the caller carries on with the test marked as failed.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << "extension " << value;
  // The certificate gets its own copy at the end of its list (-1), so the extension made here
  // still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves issuer, extensions and signature to the caller.
std::unique_ptr<X509, Freer> newCert(EVP_PKEY* key, const char* cn, long serial) {
  std::unique_ptr<X509, Freer> x(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Starts an hour in the past to tolerate clocks that differ a little, and ends one day (86400
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return x;
}

// Either pointer may be null, and then that part is not written. The key is stored without a
// passphrase, so a server can load it unattended.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// Signing comes last for both certificates because the signature covers names and extensions; a
// later change would invalidate it. The CA must be finished first, since the leaf takes its issuer
// name, key identifier and signature from it.
void makeTestCertificates(const std::string& folder) {
  auto caKey = newKey();
  auto ca = newCert(caKey.get(), "Kelvaro Test CA", 1);
  // Issuer equal to subject makes this a self-signed root, which a client can trust through the
  // caFile option.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  ASSERT_GT(X509_sign(ca.get(), caKey.get(), EVP_sha256()), 0);

  auto key = newKey();
  auto leaf = newCert(key.get(), "127.0.0.1", 2);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  addExt(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(leaf.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExt(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  ASSERT_GT(X509_sign(leaf.get(), caKey.get(), EVP_sha256()), 0);

  writePem(folder + "/ca.pem", ca.get(), nullptr);
  writePem(folder + "/server.pem", leaf.get(), nullptr);
  writePem(folder + "/server.key", nullptr, key.get());
  // A newly made key that belongs to neither certificate, for cases where certificate and key must
  // not match.
  writePem(folder + "/other.key", nullptr, newKey().get());
}

}  // namespace kelvaro::server::testing
