// Test helper standing in for a browser. It works in the folder named by --user-data-dir=:
//   - without a file standin.mode there: writes its arguments, one per line, to args.txt and
//     exits with 7;
//   - with one, whose words say what to do: writes its arguments to args-<pid>.txt; with "load",
//     hands the --app= address to the test (which opens it in a real browser, as a browser
//     already running takes a page over) in open-<pid>.url; with "stay", runs until a file
//     standin.stop appears (at most 10 minutes), else exits at once; with "redeem", waits for a
//     file standin.go (at most a minute), then reads the launch page that --app= names and opens
//     the session with its token as the page would, writing the answer's status line to
//     redeem-<pid>.txt; exits with 0.
// On Windows the arguments are parsed from the UTF-16 command line with the system's own parser.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testutil/program_args.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}
FILE* openFile(const std::string& path, const wchar_t* mode) { return _wfopen(wide(path).c_str(), mode); }
bool renameFile(const std::string& from, const std::string& to) {
  return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
const char* const kSep = "\\";
long processId() { return static_cast<long>(GetCurrentProcessId()); }
#else
FILE* openFile(const std::string& path, const wchar_t* mode) {
  return std::fopen(path.c_str(), mode[0] == L'r' ? "rb" : "wb");
}
bool renameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
const char* const kSep = "/";
long processId() { return static_cast<long>(getpid()); }
#endif

bool readFile(const std::string& path, std::string& out) {
  FILE* f = openFile(path, L"rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

bool writeFile(const std::string& path, const std::string& data) {
  FILE* f = openFile(path, L"wb");
  if (!f) return false;
  std::fwrite(data.data(), 1, data.size(), f);
  return std::fclose(f) == 0;
}

// The launch page's file from its file:// URL.
std::string pathOfFileUrl(const std::string& url) {
  std::string p = url.substr(url.rfind("file://", 0) == 0 ? 7 : 0), out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      out += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += p[i];
    }
  }
#ifdef _WIN32
  if (out.size() > 2 && out[0] == '/' && out[2] == ':') out.erase(0, 1);
  for (char& c : out)
    if (c == '/') c = '\\';
#endif
  return out;
}

// Opens the session with the launch page's token, as the page does; answers the status line.
std::string redeem(const std::string& page) {
  const size_t at = page.find("url=http://127.0.0.1:");
  const size_t slash = page.find("/#launch=", at);
  const size_t end = page.find('"', slash);
  if (at == std::string::npos || slash == std::string::npos || end == std::string::npos) return "no launch URL";
  const std::string port = page.substr(at + 21, slash - at - 21);
  const std::string token = page.substr(slash + 9, end - slash - 9);
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
#else
  int s = socket(AF_INET, SOCK_STREAM, 0);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "cannot connect";
  const std::string body = "{\"launch\":\"" + token + "\"}";
  const std::string request = "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string answer;
  char buf[4096];
  for (int n; (n = static_cast<int>(recv(s, buf, sizeof buf, 0))) > 0;) answer.append(buf, static_cast<size_t>(n));
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = kelvaro::testutil::programArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program itself
  std::string dir, app;
  for (const auto& a : args) {
    if (a.rfind("--user-data-dir=", 0) == 0) dir = a.substr(16);
    if (a.rfind("--app=", 0) == 0) app = a.substr(6);
  }
  if (dir.empty()) return 2;
  std::string out;
  for (const auto& a : args) out += a + "\n";
  const std::string base = dir + kSep;

  std::string mode;
  if (!readFile(base + "standin.mode", mode)) return writeFile(base + "args.txt", out) ? 7 : 3;
  const std::string id = std::to_string(processId());
  if (!writeFile(base + "args-" + id + ".txt", out)) return 3;
  // Written whole, then renamed: the test never reads half an address.
  if (mode.find("noload") == std::string::npos && mode.find("load") != std::string::npos &&
      (!writeFile(base + "open-" + id + ".tmp", app) ||
       !renameFile(base + "open-" + id + ".tmp", base + "open-" + id + ".url")))
    return 4;
  if (mode.find("redeem") != std::string::npos) {
    std::string ignored, page;
    for (int i = 0; i < 600 && !readFile(base + "standin.go", ignored); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string status = readFile(pathOfFileUrl(app), page) ? redeem(page) : "cannot read the launch page";
    if (!writeFile(base + "redeem-" + id + ".tmp", status) ||
        !renameFile(base + "redeem-" + id + ".tmp", base + "redeem-" + id + ".txt"))
      return 4;
  }
  if (mode.find("stay") != std::string::npos) {
    std::string ignored;
    for (int i = 0; i < 6000 && !readFile(base + "standin.stop", ignored); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
