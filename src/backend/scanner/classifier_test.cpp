/*
 * Pins the classifier's answers with tables of paths and expected results, each walked by one
 * loop. A file's category is reached by two routes, its full path in one call or a folder
 * classifier that is handed the name, and both a table and a seeded random run hold the routes to
 * one answer. Protection and folder skipping are checked in pairs, so a row shows where the two
 * questions part ways. The tests create no files: paths are only text, which is why Windows forms
 * run on every platform, with native forms added outside Windows.
 */
#include "backend/scanner/classifier.h"

#include <gtest/gtest.h>

#include <random>

#include "backend/base/path.h"

namespace kelvaro::scanner {
namespace {

// Fills in the name alone, the one field classifyFile reads. Without a separator find_last_of
// gives npos, and npos + 1 wraps to 0, so the whole text becomes the name.
platform::fs::FileInfo fileNamed(std::string_view path) {
  platform::fs::FileInfo i;
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  i.name = p.substr(p.find_last_of('\\') + 1);
  return i;
}

// The path goes in with its own separators and case, so rows such as C:/Windows/Temp/a also
// exercise the normalization; only the name in the FileInfo is cut from a converted copy.
std::string_view classify(std::string_view path) { return classifyFile(path, fileNamed(path)); }

// The paths are given already lowered and with backslashes, because matchesDirRule expects
// normalized input. In d:\logfiles\log\a.txt the first \log is followed by "files" and fails, so
// the search has to go on to the second.
TEST(Classifier, MatchesDirRuleOnWholeFolders) {
  struct Case {
    std::string_view path, fragment;
    bool want;
  } cases[] = {
      {"d:\\app\\log\\a.txt", "\\log", true},
      {"d:\\app\\log", "\\log", true},  // the occurrence ends the path
      {"d:\\logfiles\\a.txt", "\\log", false},
      {"d:\\logfiles\\log\\a.txt", "\\log", true},  // a later occurrence matches
      {"c:\\x\\service worker\\y", "\\service worker\\", true},
      {"c:\\x\\service workerz\\y", "\\service worker\\", false},
      {"c:\\a\\b", "", false},
      {"c:\\users\\a\\appdata\\roaming\\x\\y.etl", "\\appdata\\roaming\\", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesDirRule(c.path, c.fragment), c.want) << c.path << " " << c.fragment;
}

TEST(Classifier, ClassifyFileByFolderExtensionAndPrefix) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"C:\\Users\\a\\AppData\\Local\\Temp\\x.log", "temp"},  // temp rule outranks the log extension
      {"D:\\work\\logs\\app.txt", "log"},
      {"D:\\work\\logfiles\\app.txt", ""},
      {"D:\\x\\log", "log"},                                  // a file named log ends the path
      {"C:\\Users\\a\\AppData\\Roaming\\App\\data.bin", ""},  // broad folder without extension
      {"C:\\Users\\a\\AppData\\Roaming\\App\\trace.etl", "log"},
      {"C:\\ProgramData\\Vendor\\x.dmp", "log"},
      {"C:\\ProgramData\\Vendor\\x.dat", ""},
      {"D:\\docs\\~$report.docx", "temp"},
      {"D:\\docs\\x~$report.docx", ""},  // the prefix is at the start of the name only
      {"D:\\docs\\A.TMP", "temp"},
      {"D:\\docs\\x.cache", "cache"},
      {"D:\\docs\\notes.~", "temp"},
      {"C:/Windows/Temp/a", "temp"},
      {"C:\\Windows\\Prefetch\\APP.pf", "temp"},
      {"C:\\p\\Google\\Chrome\\User Data\\Default\\Code Cache\\js\\index", "cache"},
      {"C:\\p\\Default\\Service Worker\\CacheStorage\\a", "cache"},
      {"C:\\p\\Service Worker\\ScriptCache\\a", "cache"},
      {"C:\\$Recycle.Bin\\S-1-5-21\\$RABC.txt", "recycle"},
      {"D:\\RECYCLER\\x", "recycle"},
      {"D:\\temporary\\x.txt", ""},
      {"D:\\caches\\x.log", "cache"},  // cache rule before log
      {"D:\\crash\\x.DMP", "log"},
      {"D:\\x\\.gitignore", ""},
      {"D:\\x\\file.", ""},
      {"D:\\Résumé\\ÉTÉ.TMP", "temp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.path), c.want) << c.path;
    // The per-folder form gives the same answer.
    std::string p(c.path);
    // Cuts at the last separator of either kind, since one row uses forward slashes. The folder is
    // passed without its separator and the name without any; every row has a separator, so cut is
    // a real position.
    const size_t cut = p.find_last_of("\\/");
    FolderClassifier folder(std::string_view(p).substr(0, cut));
    EXPECT_EQ(folder.classify(std::string_view(p).substr(cut + 1)), c.want) << c.path;
  }
}

// The per-folder classifier must agree with classifyFile on every path, including fragments
// that reach from the folder into the name. Paths are built from the rules' own pieces.
TEST(Classifier, FolderClassifierAgreesWithClassifyFile) {
  // Several rule fragments span two folders, so pieces like AppData, Local and Roaming are listed
  // singly and the random joins form both complete fragments and near misses.
  const std::vector<std::string> parts = {
      "temp",           "Temp",         "tmp",          "logs",      "log",     "logfiles", "cache",    "Code Cache",
      "AppData",        "Local",        "Roaming",      "Microsoft", "Windows", "WER",      "Prefetch", "ProgramData",
      "Service Worker", "CacheStorage", "$Recycle.Bin", "recycler",  "x",       "data",     "caches",   "GPUCache"};
  std::vector<std::string> names = {"a.txt",   "b.LOG", "c.tmp", "~$d.doc", "log",          "temp", "cache", "e.etl",
                                    "f.cache", "g",     "Temp",  "h.~",     "CacheStorage", "WER",  "xtemp", "temp.x"};
  // A Linux name may hold backslashes, which the fragments' own separators then match.
  if (base::path::kSeparator == '/')
    for (const char* n : {"x\\temp", "Logs\\a.txt", "a\\service worker\\b", "b\\Cache", "c\\tmpfile"})
      names.push_back(n);
  // A fixed seed gives the same 4000 paths on each run for a platform, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  const char sep = base::path::kSeparator;
  for (int i = 0; i < 4000; ++i) {
    std::string dir = sep == '/' ? "/r" : "D:";
    FolderClassifier derived(dir);  // built folder by folder, the way a walk goes down
    const int depth = 1 + static_cast<int>(rng() % 5);
    for (int d = 0; d < depth; ++d) {
      const std::string& part = parts[rng() % parts.size()];
      dir += sep + part;
      // The right side is built completely from the parent before the assignment replaces it, so
      // using derived as its own parent is sound.
      derived = FolderClassifier(derived, part);
    }
    const std::string name = names[rng() % names.size()];
    platform::fs::FileInfo info;
    info.name = name;
    FolderClassifier folder(dir);
    // The folder texts are compared first, so a wrong derivation is reported as such and not as a
    // wrong category. The next two checks form a chain: the direct classifier equals classifyFile,
    // and the derived one equals the direct one.
    ASSERT_EQ(derived.lowerFolder(), folder.lowerFolder()) << dir;
    ASSERT_EQ(folder.classify(name), classifyFile(dir + sep + name, info)) << dir << sep << name;
    ASSERT_EQ(derived.classify(name), folder.classify(name)) << dir << sep << name;
  }
  // A folder path that ends in its separator (a drive or file system root).
  platform::fs::FileInfo info;
  info.name = "temp";
  // The root already ends in its separator, so the full path is joined without adding another.
  const std::string root = sep == '/' ? "/" : "C:\\";
  EXPECT_EQ(FolderClassifier(root).classify("temp"), classifyFile(root + "temp", info));
  // Agreement alone would also hold if both routes returned an empty category, so the value itself
  // is pinned.
  EXPECT_EQ(FolderClassifier(root).classify("temp"), "temp");
  EXPECT_EQ(FolderClassifier(FolderClassifier(root), "Temp").lowerFolder(),
            FolderClassifier(root + "Temp").lowerFolder());
}

// Neither answer implies the other: C:\Windows\Fonts is protected only by the first test,
// D:\Windows\System32 only by the second.
TEST(Classifier, ProtectedPaths) {
  struct Case {
    std::string_view path;
    bool isProtected, systemProtected;
  } cases[] = {
      {"C:\\Windows\\Temp\\a.tmp", false, false},
      {"C:\\Windows\\System32\\x.dll", true, true},
      {"c:/windows/system32/x.dll", true, true},
      {"C:\\Windows.old\\x", true, false},  // plain prefix of c:\windows
      {"D:\\Windows\\System32\\x", false, true},
      {"C:\\Windows\\Logs\\CBS\\x.log", false, false},
      {"C:\\Windows\\Fonts\\a.ttf", true, false},
      {"C:\\Windows", true, false},
      {"C:\\Program Files\\App\\a.exe", true, true},
      {"C:\\Program Files (x86)\\App\\a.exe", true, true},
      {"C:\\Windows\\Temp\\..\\System32\\x", true, true},  // cleaned before comparing
      {"\\\\server\\share\\Windows\\System32\\x", false, true},
      {"\\\\?\\C:\\Windows\\Installer\\x.msi", false, true},
      {"C:\\Users\\a\\x.txt", false, false},
      {"E:\\Program Files\\x", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsProtectedPath(c.path), c.isProtected) << c.path;
    EXPECT_EQ(IsSystemProtected(c.path), c.systemProtected) << c.path;
  }
#ifndef _WIN32
  for (std::string_view p : {"/usr", "/usr/bin/ls", "/etc/passwd", "/var/lib/dpkg/status", "/proc/1"}) {
    EXPECT_TRUE(IsProtectedPath(p)) << p;
    EXPECT_TRUE(IsSystemProtected(p)) << p;
  }
  // Near misses: /usrdata shares only leading letters with /usr, and the other rows hold a system
  // folder's name below a different root.
  for (std::string_view p : {"/usrdata/x", "/var/tmp/x", "/home/a/usr/bin", "/tmp/etc"}) {
    EXPECT_FALSE(IsProtectedPath(p)) << p;
    EXPECT_FALSE(IsSystemProtected(p)) << p;
  }
#endif
}

// The category test sees the whole path, so App is skipped for lying under Program Files, while
// the full scan test sees only the name and lets it through.
TEST(Classifier, FolderSkipTests) {
  struct Case {
    std::string_view path, name;
    bool categorySkip, fullSkip;
  } cases[] = {
      {"D:\\proj\\node_modules", "node_modules", true, false},
      {"D:\\a\\.cache", ".cache", true, true},
      {"D:\\Program Files\\App", "App", true, false},
      {"D:\\Program Files", "Program Files", false, false},
      {"D:\\x\\$Recycle.Bin", "$Recycle.Bin", true, true},  // in the skip names
      {"D:\\x\\$RECYCLE.BIN", "$RECYCLE.BIN", true, true},
      {"D:\\x\\$other", "$other", true, true},
      {"D:\\x\\System Volume Information", "System Volume Information", true, true},
      {"D:\\x\\Documents and Settings", "Documents and Settings", true, true},
      {"C:\\Windows\\WinSxS", "WinSxS", true, false},
      {"C:\\Windows\\System32\\drivers\\etc", "etc", true, false},
      {"D:\\windows.old", "windows.old", false, false},  // the fragment needs the backslash after it
      {"D:\\windows.old\\Users\\a", "a", true, false},
      {"D:\\work\\Logs", "Logs", false, false},
      {"D:\\work\\NVIDIA", "NVIDIA", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldSkipDir(c.path, c.name), c.categorySkip) << c.path;
    EXPECT_EQ(shouldSkipDirFullScan(c.name), c.fullSkip) << c.path;
  }
}

TEST(Classifier, CategoryDisplayAndTables) {
  EXPECT_EQ(categoryDisplay("temp").name, "系统临时文件");
  EXPECT_EQ(categoryDisplay("duplicate").icon, "fa-solid fa-copy");
  EXPECT_EQ(categoryDisplay("other").icon, "fa-solid fa-ellipsis");
  // CategoryMeta holds views, not strings. The id here is a literal, so the name stays readable
  // whatever storage it points into.
  const CategoryMeta unknown = categoryDisplay("weird");
  EXPECT_EQ(unknown.name, "weird");
  EXPECT_EQ(unknown.icon, "fa-solid fa-file");
  // Stops the test before the indexing below if the table is short. FolderClassifier keeps its
  // per-rule flags in an array of four, so a change in the rule count has to reach that array too.
  ASSERT_EQ(categoryRules().size(), 4u);
  EXPECT_EQ(categoryRules()[0].category, "temp");
  EXPECT_EQ(categoryRules()[3].category, "recycle");
  // Two more than the rules, because duplicate and other have display data but no rule.
  EXPECT_EQ(categoryMeta().size(), 6u);
}

// In the first row the double slash collapses, b/.. cancels out and the last slash goes. A drive
// root keeps its backslash, and the drive letter keeps its case.
TEST(Classifier, CleanPathKeepsEachForm) {
  EXPECT_EQ(cleanPath("C:/a//b/../c/"), "C:\\a\\c");
  EXPECT_EQ(cleanPath("c:\\"), "c:\\");
#ifndef _WIN32
  EXPECT_EQ(cleanPath("/tmp//x/./y/"), "/tmp/x/y");
#endif
}

}  // namespace
}  // namespace kelvaro::scanner
