/*
 * Gets a browser to the launch address without putting that address on a command line, and lets a
 * second start ask the running instance for a window. writeLaunchPage saves the output of
 * launchPageHtml under a random name, and fileUrl turns such a path into an address a browser
 * takes. For the hand-over, the running instance leaves its port and token as JSON with
 * writeHandOverNote; requestHandOver checks that note, posts the token to the port and passes the
 * answer on.
 */
#include "backend/shell/window_files.h"

#include <httplib.h>

#include "backend/shell/bridge.h"  // Json
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"

namespace kelvaro::shell {
namespace {

namespace fs = platform::fs;

// A note larger than this is not one of ours.
constexpr uint64_t kMaxNoteBytes = 4096;

}  // namespace

std::string fileUrl(std::string_view path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "file://";
  std::string_view rest = path;
  if (base::startsWith(rest, "\\\\") || base::startsWith(rest, "//")) {
    rest.remove_prefix(2);  // \\server\share\x: the server is the URL's host
  } else if (rest.empty() || (rest[0] != '/' && rest[0] != '\\')) {
    out += '/';  // C:\x
  }
  for (char ch : rest) {
    // Unsigned, because a byte above 127 may be negative as a char and would index outside kHex.
    // Byte E5 gives kHex[14] and kHex[5], so "%E5".
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '/' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string launchPageHtml(std::string_view url) {
  // The address lands inside two quoted attributes, so a quote or angle bracket in it must not end
  // them.
  const std::string u = base::escapeMarkup(url);
  return "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         u +
         "\">\n"
         "<title>Kelvaro</title>\n</head>\n<body>\n"
         "<p>正在打开 Kelvaro…如果没有自动打开，请<a href=\"" +
         u +
         "\">点此继续</a>。</p>\n"
         "</body>\n</html>\n";
}

base::Result<std::string> writeLaunchPage(const std::string& folder, std::string_view url) {
  if (auto st = fs::createDirs(folder); !st) return base::fail(base::wrap("launch page", st.error()));
  // The random name keeps two pages in one folder apart, so a later launch does not overwrite a
  // page still in use.
  auto tag = platform::crypto::randomBytes(8);
  if (!tag) return base::fail(base::wrap("launch page", tag.error()));
  const std::string path =
      base::path::join(folder, "launch-" + platform::crypto::hexEncode(tag->data(), tag->size()) + ".html");
  if (auto st = fs::writePrivateFile(path, launchPageHtml(url)); !st)
    return base::fail(base::wrap("launch page", st.error()));
  return path;
}

std::string handOverNotePath(const std::string& folder) { return base::path::join(folder, ".instance.handover"); }

base::Status writeHandOverNote(const std::string& path, int port, std::string_view token) {
  (void)fs::createDirs(base::path::dirName(path));
  // An earlier run's note (or whatever else took the name) goes; the new one is made afresh.
  if (fs::lstat(path)) (void)fs::removeFile(path);
  const std::string note = Json{{"port", port}, {"token", token}}.dump();
  // A folder that could not be made above shows up here, as a failed write.
  if (auto st = fs::writePrivateFile(path, note); !st) return base::fail(base::wrap("hand-over note", st.error()));
  return {};
}

base::Result<bool> requestHandOver(const std::string& notePath) {
  auto info = fs::stat(notePath);
  if (!info) return base::fail(base::wrap("hand-over note", info.error()));
  // The size is checked before the read, so a huge file under this name is not loaded.
  if (!info->isRegular() || info->size > kMaxNoteBytes) return base::fail("hand-over note: not a note");
  auto text = fs::readFile(notePath);
  if (!text) return base::fail(base::wrap("hand-over note", text.error()));
  Json note = Json::parse(*text, nullptr, false);
  // Text that does not parse gives a discarded value, which is no object and stops here. Each
  // contains comes before its [], which would add a missing key.
  if (!note.is_object() || !note.contains("port") || !note["port"].is_number_integer() || !note.contains("token") ||
      !note["token"].is_string())
    return base::fail("hand-over note: not a note");
  const int port = note["port"].get<int>();
  if (port <= 0 || port > 65535) return base::fail("hand-over note: not a note");

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(10, 0);  // the running instance starts a browser before it answers
  client.set_write_timeout(2, 0);
  const std::string body = Json{{"token", note["token"]}}.dump();
  auto res = client.Post("/api/handover", body, "application/json");
  // No HTTP answer at all, for instance a refused connection from a note left by an ended
  // instance; res must not be dereferenced then.
  if (!res) return base::fail("hand-over: " + httplib::to_string(res.error()));
  Json answer = Json::parse(res->body, nullptr, false);
  if (res->status != 200 || !answer.is_object() || !answer.contains("opened") || !answer["opened"].is_boolean())
    return base::fail(base::strf("hand-over: the running instance answered %d", res->status));
  // False is still a success: the instance answered but opens no window. Callers must tell that
  // from an error.
  return answer["opened"].get<bool>();
}

}  // namespace kelvaro::shell
