/*
 * Runs the helper server as a separate process and controls it over plain HTTP on 127.0.0.1. The
 * constructor launches it, waits for the file in which it reports its ports and stores them; URLs
 * and control requests are built from those numbers, 0 meaning no listener. Scripting, reading
 * requests and quitting use the plain port even when a test talks to the TLS listeners. Paths are
 * converted where they cross between this program and the helper.
 */
#include "testutil/test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvaro::testutil {

#ifdef _WIN32
namespace {
// Wine's exports; absent on Windows itself, where these tests cannot reach a Linux helper.
using ToUnix = char*(__cdecl*)(const wchar_t*);
using ToDos = wchar_t*(__cdecl*)(const char*);
// With -1 the count includes the terminating NUL: "abc" gives n = 4, hence a string of n - 1 = 3
// units. Empty input gives 1 and a failed conversion 0; both return an empty string.
std::wstring toWide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}
std::string toUtf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

std::string hostPath(const std::string& path) {
  auto fn = reinterpret_cast<ToUnix>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (!fn) return path;
  char* p = fn(toWide(path).c_str());
  if (!p) return path;
  std::string out(p);
  // The buffer comes from the process heap and is the caller's to free, so it is copied into out
  // first.
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

std::string nativePath(const std::string& path) {
  auto fn = reinterpret_cast<ToDos>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name"));
  if (!fn) return path;
  wchar_t* p = fn(path.c_str());
  if (!p) return path;
  std::string out = toUtf8(p);
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}
#else
std::string hostPath(const std::string& path) { return path; }
std::string nativePath(const std::string& path) { return path; }
#endif

TestServer::TestServer(bool tls) {
  TempDir dir;
  const std::string portFile = dir / "ports";
  std::vector<std::string> args = {"--port-file", hostPath(portFile)};
  if (tls) args.insert(args.end(), {"--tls-dir", KELVARO_TEST_CA_DIR});
  auto started = platform::process::start(nativePath(KELVARO_TEST_SERVER_PATH), args);
  if (!started) {
    ADD_FAILURE() << "start test server: " << started.error().text();
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  // An unreadable or empty file means not ready yet. On timeout text stays empty, nothing is
  // parsed and the httpPort_ check below fails the test.
  while (std::chrono::steady_clock::now() < end) {
    if (auto t = platform::fs::readFile(portFile); t && !t->empty()) {
      text = *t;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::istringstream in(text);
  std::string item;
  // Items are split at whitespace: "http=8080 good=8443" sets httpPort_ to 8080 and tlsPorts_[0]
  // to 8443. Unknown names are ignored, but their value must still be a number, or std::stoi
  // throws.
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = item.substr(0, eq);
    const int port = std::stoi(item.substr(eq + 1));
    // The indexes must follow the order of Cert, which tlsBase casts to an index: SelfSigned is 1,
    // so "self" fills slot 1.
    if (name == "http")
      httpPort_ = port;
    else if (name == "good")
      tlsPorts_[0] = port;
    else if (name == "self")
      tlsPorts_[1] = port;
    else if (name == "expired")
      tlsPorts_[2] = port;
    else if (name == "wronghost")
      tlsPorts_[3] = port;
  }
  if (httpPort_ <= 0) ADD_FAILURE() << "the test server did not start (ports: \"" << text << "\")";
  if (tls && tlsPorts_[0] <= 0) ADD_FAILURE() << "the test server has no TLS listeners (is the test CA made?)";
}

TestServer::~TestServer() {
  if (httpPort_ <= 0) return;
  httplib::Client c("127.0.0.1", httpPort_);
  c.set_connection_timeout(5, 0);
  // The result is ignored, so a helper that has already gone does not fail the test.
  c.Post("/_ctl/quit", "", "application/json");
}

std::string TestServer::base() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

// By host name, as a real service is reached: Wine's certificate policy matches the name only
// against the certificate's DNS names (an address entry never matches), and the listeners are
// on 127.0.0.1, which is what "localhost" resolves to first under Wine and in libcurl's fallback.
std::string TestServer::tlsBase(Cert cert) const {
  return "https://localhost:" + std::to_string(tlsPorts_[static_cast<int>(cert)]);
}

void TestServer::script(const nlohmann::json& routes) {
  httplib::Client c("127.0.0.1", httpPort_);
  auto r = c.Post("/_ctl/routes", routes.dump(), "application/json");
  // r must be tested first: without a response, r->status has nothing to read.
  ASSERT_TRUE(r) << "script the test server: " << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200) << r->body;
}

nlohmann::json TestServer::requests() {
  httplib::Client c("127.0.0.1", httpPort_);
  auto r = c.Get("/_ctl/requests");
  if (!r || r->status != 200) {
    ADD_FAILURE() << "read the test server's requests";
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(r->body);
}

// Headers are [name, value] pairs in an array, so a name can repeat; the first match wins.
std::string TestServer::header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (base::asciiLower(h.at(0).get<std::string>()) == base::asciiLower(name)) return h.at(1).get<std::string>();
  return {};
}

}  // namespace kelvaro::testutil
