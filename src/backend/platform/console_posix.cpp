/*
 * Serves a command-line tool's arguments, paths and terminal traffic directly on the POSIX
 * descriptors, with no stdio buffer between. fdOf turns a Stream into a descriptor for isTerminal
 * and write. readLine asks isTerminal first, so piped input is left unread.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backend/platform/console.h"

#include "backend/base/path.h"

namespace kelvaro::platform::console {

namespace {

int fdOf(Stream s) {
  switch (s) {
    case Stream::In: return STDIN_FILENO;
    case Stream::Out: return STDOUT_FILENO;
    case Stream::Err: return STDERR_FILENO;
  }
  return -1;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

std::string absolutePath(const std::string& path) {
  if (path.empty()) return path;
  if (path[0] == '/') return base::path::cleanPosix(path);
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return path;
  std::string base(buf);
  // In the root folder the base is already "/", and a second slash is not added.
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base::path::cleanPosix(base + path);
}

bool isTerminal(Stream s) { return isatty(fdOf(s)) == 1; }

bool write(Stream s, std::string_view utf8) {
  if (s == Stream::In) return false;
  const int fd = fdOf(s);
  while (!utf8.empty()) {
    const ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the text; the rest goes out in the next round.
    utf8.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> readLine() {
  if (!isTerminal(Stream::In)) return std::nullopt;
  std::string line;
  for (;;) {
    char c = 0;
    // Reading single bytes leaves whatever follows the newline for the next reader.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    // Bytes past the limit are still read, so the next call starts on a new line.
    if (line.size() < 4096) line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kelvaro::platform::console
