/*
 * Takes paths apart and puts them together purely as text, without looking at the disk. One
 * cleaning routine serves both the Windows and the POSIX rules, given a separator test and the
 * length of the volume prefix; thin wrappers choose the rules of the platform being built for.
 * Splitting and joining rest on that cleaner and on the volume parser, so both must agree on where
 * a volume ends.
 */
#include "backend/base/path.h"

#include "backend/base/utf.h"

namespace kelvaro::base::path {
namespace {

bool winSep(char c) { return c == '\\' || c == '/'; }
bool posixSep(char c) { return c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Go's lexical Clean, over a separator test, writing `out` as the separator.
std::string cleanWith(std::string_view p, size_t volLen, bool (*sep)(char), char out) {
  // The volume is set aside so that ".." cannot remove any of it; only its separators are
  // rewritten, as in //server/share to \\server\share.
  std::string vol(p.substr(0, volLen));
  for (char& c : vol)
    if (sep(c)) c = out;
  std::string_view rest = p.substr(volLen);
  if (rest.empty()) {
    if (!vol.empty()) return vol;
    return ".";
  }
  const bool rooted = sep(rest[0]);
  std::string buf;
  buf.reserve(rest.size());
  if (rooted) buf.push_back(out);
  const size_t n = rest.size();
  size_t r = rooted ? 1 : 0;
  size_t dotdot = buf.size();  // where ".." may no longer back up
  while (r < n) {
    if (sep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || sep(rest[r + 1]))) {
      // Catching a lone dot at the end of the text here also keeps the next test's read of rest[r
      // + 1] in bounds.
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || sep(rest[r + 2]))) {
      r += 2;
      // Drops the last element with its separator: for /a/b/.. the buffer /a/b shrinks to /a. At
      // the root there is nothing to drop, and ".." vanishes.
      if (buf.size() > dotdot) {
        size_t w = buf.size() - 1;
        while (w > dotdot && buf[w] != out) --w;
        buf.resize(w);
      } else if (!rooted) {
        if (!buf.empty()) buf.push_back(out);
        buf.append("..");
        // A kept ".." may not be removed by a later one: ../a/../.. goes from ../a back to .. and
        // then grows to ../.. instead of emptying.
        dotdot = buf.size();
      }
    } else {
      if ((rooted && buf.size() != 1) || (!rooted && !buf.empty())) buf.push_back(out);
      for (; r < n && !sep(rest[r]); ++r) buf.push_back(rest[r]);
    }
  }
  // Only relative paths get here, since a rooted buffer keeps its leading separator; "a/.."
  // becomes ".".
  if (buf.empty()) {
    if (!vol.empty() && !rooted) return vol;  // "C:" stays "C:"
    buf = ".";
  }
  return vol + buf;
}

}  // namespace

// Returns a view into p, valid only as long as p's text, and empty when there is no volume.
std::string_view volumeNameWindows(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return p.substr(0, 2);
  if (p.size() >= 2 && winSep(p[0]) && winSep(p[1])) {
    // \\?\ and \\.\ device paths: the device name (\\?\C:), or \\?\UNC\server\share.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && winSep(p[3])) {
      size_t i = 4;
      size_t e = i;
      while (e < p.size() && !winSep(p[e])) ++e;
      std::string_view dev = p.substr(i, e - i);
      // For \\?\UNC\server\share\x the volume runs through the share; with no share given it ends
      // after the server.
      if (dev.size() == 3 && (dev[0] == 'U' || dev[0] == 'u') && (dev[1] == 'N' || dev[1] == 'n') &&
          (dev[2] == 'C' || dev[2] == 'c') && e < p.size()) {
        size_t s1 = e + 1;
        size_t s2 = s1;
        while (s2 < p.size() && !winSep(p[s2])) ++s2;
        if (s2 < p.size()) {
          size_t s3 = s2 + 1;
          while (s3 < p.size() && !winSep(p[s3])) ++s3;
          return p.substr(0, s3);
        }
        return p.substr(0, s2);
      }
      return p.substr(0, e);
    }
    // \\server\share
    size_t s = 2;
    if (s < p.size() && !winSep(p[s])) {
      size_t e = s;
      while (e < p.size() && !winSep(p[e])) ++e;
      if (e < p.size()) {
        size_t sh = e + 1;
        size_t f = sh;
        while (f < p.size() && !winSep(p[f])) ++f;
        if (f > sh) return p.substr(0, f);
      }
    }
  }
  return {};
}

std::string cleanWindows(std::string_view p) { return cleanWith(p, volumeNameWindows(p).size(), winSep, '\\'); }

std::string cleanPosix(std::string_view p) { return cleanWith(p, 0, posixSep, '/'); }

bool isSeparator(char c) {
#ifdef _WIN32
  return winSep(c);
#else
  return posixSep(c);
#endif
}

std::string clean(std::string_view p) {
#ifdef _WIN32
  return cleanWindows(p);
#else
  return cleanPosix(p);
#endif
}

std::string_view volumeName(std::string_view p) {
#ifdef _WIN32
  return volumeNameWindows(p);
#else
  (void)p;
  return {};
#endif
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && isSeparator(p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeName(p).size());
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  // Nothing is left when the path was only separators or only a volume, so "/" gives the separator
  // itself.
  if (p.empty()) return std::string(1, kSeparator);
  return std::string(p);
}

std::string dirName(std::string_view p) {
  std::string_view vol = volumeName(p);
  // Stops just after the last separator, so for /a/b.txt the part /a/ is cleaned to /a, and a bare
  // name yields ".".
  size_t i = p.size();
  while (i > vol.size() && !isSeparator(p[i - 1])) --i;
  std::string dir = clean(p.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() == 2) return std::string(vol);  // "C:x" lies in "C:"
  return std::string(vol) + (dir == "." && !vol.empty() ? "" : dir);
}

// Both separators end the search on every platform. The last dot counts: a.tar.gz gives .gz, and
// .profile is all extension.
std::string_view extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '\\' || c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

// Empty parts are skipped before the separator is added; otherwise joining "" and "b" would give a
// rooted path. Cleaning applies to the whole, so "a" with "../b" gives "b".
std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s.push_back(kSeparator);
  s.append(b);
  return clean(s);
}

std::string normalizePathLower(std::string_view p) {
  std::string s = lowerUtf8(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace kelvaro::base::path
