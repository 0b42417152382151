/*
 * Checks the launch page and the hand-over note against real files in a temporary folder. The
 * address encoding is compared with a table, and the page is read back from disk. The hand-over
 * runs end to end: an HttpShell listens on a local port, a note names that port and its token, and
 * requestHandOver goes through both. The hand-over steps build on each other, as each rewrites the
 * same note.
 */
#include "backend/shell/window_files.h"

#include <gtest/gtest.h>

#include <atomic>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/shell/http_shell.h"
#include "testutil/testutil.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelvaro::shell {
namespace {

namespace fs = platform::fs;

TEST(WindowFiles, FileUrlsEncodeEverythingButPlainPathCharacters) {
  struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"C:\\Users\\kim\\AppData\\Local\\Kelvaro\\launch-ab.html",
       "file:///C:/Users/kim/AppData/Local/Kelvaro/launch-ab.html"},
      {"C:\\Users\\张三\\a b#c%d?.html", "file:///C:/Users/%E5%BC%A0%E4%B8%89/a%20b%23c%25d%3F.html"},
      {"/home/kim/.local/share/Kelvaro/launch-ab.html", "file:///home/kim/.local/share/Kelvaro/launch-ab.html"},
      {"/tmp/a&b\"<x>'.html", "file:///tmp/a%26b%22%3Cx%3E%27.html"},
      {"\\\\server\\share\\Kelvaro\\x.html", "file://server/share/Kelvaro/x.html"},
  };
  // The table covers a drive letter, UTF-8 bytes, a path with a leading slash, markup characters
  // and a share, whose server becomes the host.
  for (const auto& c : cases) EXPECT_EQ(fileUrl(c.path), c.url) << c.path;
}

bool userOnly(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return true;  // the access list is checked by the platform suite
#else
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link is not judged by its target. The mask
  // keeps the nine permission bits, which must be exactly read and write for the owner.
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
#endif
}

// The launch page forwards to the URL at once, is the user's alone, and each one has a name of
// its own.
TEST(WindowFiles, LaunchPagesForwardToTheUrl) {
  testutil::TempDir dir;
  // Holds nothing that escaping changes, so the HTML can be searched for it word for word.
  const std::string url = "http://127.0.0.1:4321/#launch=" + std::string(64, 'a');
  // Neither data nor Kelvaro is made here first, so this also covers creating the folder.
  auto page = writeLaunchPage(dir / "data/Kelvaro", url);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(base::path::dirName(*page), dir / "data/Kelvaro");
  EXPECT_TRUE(base::path::baseName(*page).starts_with("launch-"));
  EXPECT_TRUE(base::path::baseName(*page).ends_with(".html"));
  EXPECT_TRUE(userOnly(*page));
  auto html = fs::readFile(*page);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos) << *html;
  EXPECT_NE(html->find("<a href=\"" + url + "\">"), std::string::npos) << *html;
  EXPECT_NE(html->find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);

  // Same folder and same address: the random part of the name alone makes the paths differ.
  auto other = writeLaunchPage(dir / "data/Kelvaro", url);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *page);
  EXPECT_NE(launchPageHtml("x\"><script>").find("x&quot;&gt;&lt;script&gt;"), std::string::npos);

  // A plain file stands where a parent folder is needed, so creating "file/sub" must fail.
  testutil::writeFile(dir / "file", "");
  EXPECT_FALSE(writeLaunchPage(dir / "file/sub", url)) << "a folder that cannot be made";
}

// A second start reads the running instance's note and asks it for a window; the instance's
// hand-over hook decides. A wrong or missing note, or no instance, is an error.
TEST(WindowFiles, HandOverAsksTheRunningInstance) {
  testutil::TempDir dir;
  // Atomic because the hook runs on a server thread while this one waits for the reply. The lambda
  // holds references to both variables, so they are declared before the server and outlive it.
  std::atomic<int> asked{0};
  std::atomic<bool> answer{true};
  Bridge bridge;
  MemoryFileSource files;
  ShellOptions opts;
  opts.handOver = [&] {
    ++asked;
    return answer.load();
  };
  HttpShell server(bridge, files, opts);
  ASSERT_TRUE(server.start());
  const std::string note = handOverNotePath(dir / "data");
  EXPECT_EQ(note, dir / "data/.instance.handover");

  EXPECT_FALSE(requestHandOver(note)) << "no note";
  testutil::writeFile(note, "stale");
  ASSERT_TRUE(writeHandOverNote(note, server.port(), server.handOverToken())) << "a stale note is replaced";
  EXPECT_TRUE(userOnly(note));
  for (bool want : {true, false}) {
    answer = want;
    auto r = requestHandOver(note);
    ASSERT_TRUE(r) << r.error().text();
    // A refusal by the hook arrives as a successful result holding false.
    EXPECT_EQ(*r, want);
  }
  // One call per round of the loop; the request without a note never got as far as the server.
  EXPECT_EQ(asked.load(), 2);

  // Only the wrong token is sent to the server; the other notes are refused before a request is
  // made. The last one has a valid port and token, but its 5000 characters of padding exceed the
  // 4096-byte limit.
  struct {
    const char* what;
    std::string note;
  } bad[] = {
      {"wrong token", Json{{"port", server.port()}, {"token", std::string(64, '0')}}.dump()},
      {"no token", Json{{"port", server.port()}}.dump()},
      {"port out of range", Json{{"port", 70000}, {"token", server.handOverToken()}}.dump()},
      {"not JSON", "port token"},
      {"too large",
       Json{{"port", server.port()}, {"token", server.handOverToken()}, {"pad", std::string(5000, 'x')}}.dump()},
  };
  for (const auto& b : bad) {
    (void)fs::removeFile(note);
    testutil::writeFile(note, b.note);
    EXPECT_FALSE(requestHandOver(note)) << b.what;
  }
  EXPECT_EQ(asked.load(), 2) << "only a right token reaches the hook";

  // A shell without a hand-over hook opens nothing; a stopped one does not answer.
  ASSERT_TRUE(writeHandOverNote(note, server.port(), server.handOverToken()));
  // The note was made valid again just before, so the failure below comes from the stopped server
  // and not from the last bad note.
  server.stop();
  EXPECT_FALSE(requestHandOver(note));
  // Has a port and token of its own, so the note must be rewritten. With no hook set, it answers
  // false instead of failing.
  HttpShell plain(bridge, files);
  ASSERT_TRUE(plain.start());
  ASSERT_TRUE(writeHandOverNote(note, plain.port(), plain.handOverToken()));
  auto r = requestHandOver(note);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace kelvaro::shell
