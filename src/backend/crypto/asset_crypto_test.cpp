/*
 * Runs the deciphering tree over files sealed on the spot and over the page built into the
 * program. Most tests take the same path: seal makes a stored file, treeOf puts it in a MemoryTree
 * beside a key, NewDecryptFS picks that key out of the tree, and readWhole reads the plaintext
 * back through Open. The fixture builds a new key and tree before each of its tests, so they share
 * no state. FaultyTree sits between the two trees where an open or a read has to fail. The last
 * test depends on the linked page assets and on KELVARO_PAGE_FILE_COUNT from the build.
 */
#include "backend/crypto/asset_crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "backend/base/strings.h"
#include "backend/crypto/page_assets.h"

namespace kelvaro::crypto {
namespace {

namespace pc = platform::crypto;

// A failing random source marks the test as failed, and a fixed key then lets it run on to its
// end.
Bytes randomKey() {
  auto k = pc::randomBytes(pc::kKeySize);
  EXPECT_TRUE(k);
  return k.value_or(Bytes(pc::kKeySize, 7));
}

// The stored form: nonce, ciphertext, tag.
std::string seal(const Bytes& key, std::string_view plain) {
  // GCM must not see the same nonce twice under one key, so each call draws a new one. Sealing the
  // same text twice therefore gives different bytes.
  Bytes nonce = pc::randomBytes(pc::kNonceSize).value();
  auto ct = pc::aesGcmSeal(key, nonce, plain);
  EXPECT_TRUE(ct) << ct.error().text();
  std::string out(nonce.begin(), nonce.end());
  // The sealed result already ends with the tag, so putting the nonce in front completes the
  // format: "abc" becomes 12 + 3 + 16 = 31 bytes.
  out.append(ct->begin(), ct->end());
  return out;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The tree copies the pairs, so callers may pass temporaries.
std::shared_ptr<const FileTree> treeOf(const std::vector<std::pair<std::string, std::string>>& files) {
  auto t = MemoryTree::copyOf(files);
  EXPECT_TRUE(t) << t.error().text();
  return *t;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed open or
// read is recorded and answers an empty string, so the caller's own comparison may fail as well.
std::string readWhole(const FileTree& fs, const std::string& name) {
  auto f = fs.Open(name);
  EXPECT_TRUE(f) << name << ": " << f.error().text();
  if (!f) return {};
  auto data = readAll(**f);
  EXPECT_TRUE(data) << data.error().text();
  return data.value_or("");
}

// A tree that fails where a test says so, around a real one.
class FaultyTree : public FileTree {
 public:
  // Only Read fails. Stat still answers the true size, so the file looks healthy until its bytes
  // are wanted.
  struct FailingFile : File {
    explicit FailingFile(std::unique_ptr<File> in) : inner(std::move(in)) {}
    base::Result<size_t> Read(void*, size_t) override { return base::fail("disk on fire"); }
    base::Result<int64_t> Seek(int64_t o, int w) override { return inner->Seek(o, w); }
    base::Result<std::vector<FileInfoPtr>> Readdir(int n) override { return inner->Readdir(n); }
    base::Result<FileInfoPtr> Stat() const override { return inner->Stat(); }
    base::Status Close() override { return inner->Close(); }
    std::unique_ptr<File> inner;
  };

  // Both names are compared whole with what Open is given. Failing "." thus stops the listing of
  // the top level but not the opening of files in it.
  FaultyTree(std::shared_ptr<const FileTree> inner, std::string failOpen, std::string failRead)
      : inner_(std::move(inner)), failOpen_(std::move(failOpen)), failRead_(std::move(failRead)) {}

  base::Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (name == failOpen_) return base::fail("open " + std::string(name) + ": permission denied");
    auto f = inner_->Open(name);
    // The inner tree opens the file first, so a missing name keeps its own error and only a
    // successful open is wrapped.
    if (f && name == failRead_) return std::unique_ptr<File>(new FailingFile(std::move(*f)));
    return f;
  }

 private:
  std::shared_ptr<const FileTree> inner_;
  std::string failOpen_, failRead_;
};

class DecryptFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = randomKey();
    std::string tampered = seal(key_, "console.log('x')");
    // Flips one bit of the fourth ciphertext byte (offset 15). Nonce, tag and length stay as they
    // were, so only authentication can notice.
    tampered[pc::kNonceSize + 3] ^= 0x01;
    // No other file here may be stored at 32 bytes, which a 4-byte plaintext would be (4 + 28): it
    // would be handed out undeciphered. The PNG text needs its explicit length of 10 because it
    // contains zero bytes.
    inner_ = treeOf({
        {".akey", str(key_)},
        {"index.html", seal(key_, "<!doctype html><p>hi</p>")},
        {"img/a.png", seal(key_, std::string("\x89PNG\r\n\x1a\n\0\0", 10))},
        {"empty.txt", seal(key_, "")},        // 28 bytes
        {"short.bin", std::string(27, 'z')},  // too short to be sealed
        {"tampered.js", tampered},
        {"other-key.js", seal(randomKey(), "sealed under another key")},
    });
    auto fs = NewDecryptFS(inner_);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use fs_ unchecked.
    ASSERT_TRUE(fs) << fs.error().text();
    fs_ = *fs;
  }

  Bytes key_;
  // The tree as stored, kept so that tests can compare its errors with those of fs_ or wrap it in
  // a FaultyTree.
  std::shared_ptr<const FileTree> inner_;
  std::shared_ptr<const decryptFS> fs_;
};

TEST_F(DecryptFSTest, DeciphersEachOpenAndDescribesThePlaintext) {
  EXPECT_EQ(readWhole(*fs_, "index.html"), "<!doctype html><p>hi</p>");
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  auto f = fs_->Open("img/a.png");
  ASSERT_TRUE(f) << f.error().text();
  auto info = (*f)->Stat();
  ASSERT_TRUE(info);
  // The whole path as opened, unlike a MemoryTree file, which would answer "a.png". The size below
  // is that of the plaintext, not the 38 stored bytes.
  EXPECT_EQ((*info)->Name(), "img/a.png");
  EXPECT_EQ((*info)->Size(), 10);
  EXPECT_EQ((*info)->Mode(), 0444u);
  EXPECT_FALSE((*info)->IsDir());
  EXPECT_EQ((*info)->Sys(), nullptr);
  // Year 1 lies 719162 days before 1970, and 719162 * 86400 = 62135596800 seconds.
  EXPECT_EQ((*info)->ModTime().time_since_epoch().count(), -62135596800LL);
  EXPECT_EQ(readAll(**f).value_or(""), png);
  EXPECT_TRUE((*f)->Close());
  // Nothing is cached: a second open starts from the beginning again.
  EXPECT_EQ(readWhole(*fs_, "img/a.png"), png);
}

TEST_F(DecryptFSTest, FoldersKeyAndShortFilesComeAsStored) {
  struct {
    const char* name;
    bool dir;
    int64_t size;
  } cases[] = {
      {".", true, 0},
      {"img", true, 0},
      {".akey", false, 32},
      {"short.bin", false, 27},
  };
  for (const auto& c : cases) {
    auto f = fs_->Open(c.name);
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    // A null cast shows that Open returned the inner tree's own file and not a deciphered copy.
    EXPECT_EQ(dynamic_cast<memFile*>(f->get()), nullptr) << c.name << " was deciphered";
    auto info = (*f)->Stat();
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ((*info)->IsDir(), c.dir) << c.name;
    if (!c.dir) {
      EXPECT_EQ((*info)->Size(), c.size) << c.name;
    }
  }
  // Taken as a sealed file, the key would split into a nonce, 4 bytes and a tag and fail to
  // authenticate. The exact size of 32 is what exempts it.
  EXPECT_EQ(readWhole(*fs_, ".akey"), str(key_));
  EXPECT_EQ(readWhole(*fs_, "short.bin"), std::string(27, 'z'));
}

TEST_F(DecryptFSTest, SealedEmptyFileOf28BytesIsEmpty) {
  auto f = fs_->Open("empty.txt");
  ASSERT_TRUE(f) << f.error().text();
  // The lower limit of deciphering: 12 + 0 + 16 = 28 bytes is a sealed file, while the 27 bytes of
  // short.bin are passed through.
  ASSERT_NE(dynamic_cast<memFile*>(f->get()), nullptr);
  EXPECT_EQ((*(*f)->Stat())->Size(), 0);
  char buf[4];
  auto n = (*f)->Read(buf, sizeof buf);
  // An empty file answers the end on its first Read, not a success with 0 bytes.
  ASSERT_FALSE(n);
  EXPECT_TRUE(isEOF(n.error()));
}

TEST_F(DecryptFSTest, FailuresNameTheFileAndLeaveOthersAlone) {
  // GCM cannot tell altered data from a wrong key, so both files give the same cause.
  for (const char* name : {"tampered.js", "other-key.js"}) {
    auto f = fs_->Open(name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().text(), base::strf("decrypt %s: cipher: message authentication failed", name));
    ASSERT_NE(f.error().cause(), nullptr);
    EXPECT_EQ(f.error().cause()->text(), "cipher: message authentication failed");
  }
  // An open that fails in the inner tree comes through unchanged, without a "decrypt" or "read
  // encrypted" prefix.
  auto missing = fs_->Open("nope.js");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), inner_->Open("nope.js").error().text());

  auto faulty = std::make_shared<FaultyTree>(inner_, "", "index.html");
  auto fs = NewDecryptFS(faulty);
  ASSERT_TRUE(fs) << fs.error().text();
  // Open reads and deciphers the whole file, so a disk error appears here and not at the caller's
  // first Read.
  auto f = (*fs)->Open("index.html");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "read encrypted index.html: disk on fire");
  EXPECT_EQ(readWhole(**fs, "img/a.png").size(), 10u);
}

TEST(DecryptFile, ShortDataPassesAndTheFormatIsNonceCiphertextTag) {
  const Bytes key = randomKey();
  // All three lengths are below 28, so the data comes back without any authentication, whatever
  // the key.
  for (size_t n : {0, 1, 27}) {
    auto p = decryptFile(std::string(n, 'q'), key);
    ASSERT_TRUE(p) << n;
    EXPECT_EQ(str(*p), std::string(n, 'q'));
  }
  std::string stored = seal(key, "abc");
  ASSERT_EQ(stored.size(), 3 + kStoredOverhead);
  EXPECT_EQ(str(decryptFile(stored, key).value()), "abc");
  // Every byte counts: nonce, ciphertext and tag.
  for (size_t i : {size_t{0}, size_t{11}, size_t{12}, stored.size() - 1}) {
    std::string bad = stored;
    // The chosen bytes are the first and last of the nonce, the first of the ciphertext, and the
    // last of the tag (byte 30 of 31).
    bad[i] ^= 0x80;
    EXPECT_FALSE(decryptFile(bad, key)) << "byte " << i;
  }
}

TEST(MemFile, SeekAndRead) {
  memFile f("dir/five.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  struct {
    int64_t offset;
    int whence;
    const char* wantErr;  // null: succeeds with wantPos
    int64_t wantPos;
  } seeks[] = {
      {2, 0, nullptr, 2},
      {1, 1, nullptr, 3},
      {-2, 2, nullptr, 3},
      {-1, 0, "invalid seek position", 3},  // the position stays where it was
      {-4, 1, "invalid seek position", 3},
      {0, 3, "bad whence 3", 3},
      {0, -1, "bad whence -1", 3},
      {std::numeric_limits<int64_t>::max(), 2, "invalid seek position", 3},
      {10, 2, nullptr, 15},
      {0, 0, nullptr, 0},
  };
  // The rows run in order on one file, so each starts where the row before left the position. From
  // 3, a move of -4 would land on -1 and is refused; the largest offset added to the end at 5
  // would overflow and is refused too.
  for (const auto& s : seeks) {
    auto r = f.Seek(s.offset, s.whence);
    if (s.wantErr) {
      ASSERT_FALSE(r) << s.offset << "," << s.whence;
      EXPECT_EQ(r.error().text(), s.wantErr);
    } else {
      ASSERT_TRUE(r) << s.offset << "," << s.whence << ": " << r.error().text();
    }
    // Moving by 0 from the current position reports it without changing it, which also shows that
    // a failed Seek left it alone.
    EXPECT_EQ(f.Seek(0, 1).value(), s.wantPos) << s.offset << "," << s.whence;
  }

  char buf[3];
  ASSERT_TRUE(f.Seek(1, 0));
  EXPECT_EQ(f.Read(buf, 3).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "ell");
  // Only one byte is left after "ell", so the read is short; the end is reported by the next call.
  EXPECT_EQ(f.Read(buf, 3).value(), 1u);
  EXPECT_EQ(buf[0], 'o');
  EXPECT_TRUE(isEOF(f.Read(buf, 3).error()));
  // Past the end: allowed, and reads there are at the end.
  EXPECT_EQ(f.Seek(10, 2).value(), 15);
  EXPECT_TRUE(isEOF(f.Read(buf, 3).error()));

  EXPECT_EQ(f.Readdir(0).error().text(), "not a directory");
  EXPECT_EQ(f.Readdir(5).error().text(), "not a directory");
  auto info = f.Stat().value();
  EXPECT_EQ(info->Name(), "dir/five.txt");
  EXPECT_EQ(info->Size(), 5);
  EXPECT_TRUE(f.Close());
  // Closing twice succeeds, since Close has nothing to release.
  EXPECT_TRUE(f.Close());
}

TEST(NewDecryptFS, TakesTheFirstTopLevel32ByteFileInNameOrder) {
  // The page is sealed under key alone, so picking the decoy shows up as a failed authentication
  // of index.html.
  const Bytes key = randomKey(), decoy = randomKey();
  const std::string page = "<p>page</p>";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string failOpen;
    const char* wantErr;  // null: index.html deciphers with `key`
  };
  // Names are ordered by byte: "-" (0x2d) sorts before "." (0x2e), so "-first" wins over ".akey".
  // Where ".akey" cannot be opened, the search goes on to ".bkey".
  const Case cases[] = {
      {"key file by size, not name", {{"zz", str(key)}, {"a.txt", std::string(31, 'x')}}, "", nullptr},
      {"name order decides", {{"-first", str(key)}, {".akey", str(decoy)}}, "", nullptr},
      {"folders and nested keys are skipped",
       {{"0dir/.akey", str(decoy)}, {"1dir/x", "y"}, {".akey", str(key)}},
       "",
       nullptr},
      {"an unopenable candidate is passed over", {{".akey", str(decoy)}, {".bkey", str(key)}}, ".akey", nullptr},
      {"no 32-byte file",
       {{".akey", std::string(31, 'k')}, {"b", std::string(33, 'k')}},
       "",
       "asset crypto: no 32-byte key file found in embedded FS"},
      {"key only below the top",
       {{"sub/.akey", str(key)}},
       "",
       "asset crypto: no 32-byte key file found in embedded FS"},
      {"top level unreadable",
       {{".akey", str(key)}},
       ".",
       "asset crypto: cannot read embedded FS: open .: permission denied"},
  };
  for (const auto& c : cases) {
    auto files = c.files;
    // Stored, the page takes 11 + 28 = 39 bytes, so it cannot be mistaken for a key.
    files.emplace_back("index.html", seal(key, page));
    auto tree = std::make_shared<FaultyTree>(treeOf(files), c.failOpen, "");
    auto fs = NewDecryptFS(tree);
    if (c.wantErr) {
      ASSERT_FALSE(fs) << c.what;
      EXPECT_EQ(fs.error().text(), c.wantErr) << c.what;
      continue;
    }
    ASSERT_TRUE(fs) << c.what << ": " << fs.error().text();
    EXPECT_EQ(readWhole(**fs, "index.html"), page) << c.what;
  }
}

// The page the build sealed with its own tool and embedded: every file deciphers under the key
// found beside it, and none was lost on the way.
TEST(EmbeddedPage, EveryFileDeciphers) {
  auto all = MemoryTree::build(assets::pageFiles());
  ASSERT_TRUE(all) << all.error().text();
  // The sub-tree makes the page folder the top, which is where NewDecryptFS looks for the key.
  auto folder = (*all)->Sub(assets::kPageFolder);
  ASSERT_TRUE(folder) << folder.error().text();
  auto fs = NewDecryptFS(*folder);
  ASSERT_TRUE(fs) << fs.error().text();

  EXPECT_EQ(readWhole(**folder, ".akey").size(), 32u);
  int pageFiles = 0;
  // A lambda cannot name itself, so the recursion goes through the std::function. A failing ASSERT
  // inside leaves only the current call, and the walk goes on in the folder above.
  std::function<void(const std::string&)> visit = [&](const std::string& dir) {
    auto d = (*folder)->Open(dir);
    ASSERT_TRUE(d) << dir;
    auto entries = (*d)->Readdir(-1);
    ASSERT_TRUE(entries) << dir;
    for (const auto& e : *entries) {
      // At the top the bare entry name is used, because "./index.html" is not a valid path.
      const std::string name = dir == "." ? e->Name() : dir + "/" + e->Name();
      if (e->IsDir()) {
        visit(name);
        continue;
      }
      // The key is handed out as stored, so the size rule below would not hold for it, and it is
      // left out of the count.
      if (name == ".akey") continue;
      ++pageFiles;
      auto f = (*fs)->Open(name);
      ASSERT_TRUE(f) << f.error().text();
      // Also catches a file that was passed through undeciphered: its two sizes would be equal
      // instead of 28 apart.
      EXPECT_EQ((*(*f)->Stat())->Size() + static_cast<int64_t>(kStoredOverhead), e->Size()) << name;
    }
  };
  visit(".");
  EXPECT_EQ(pageFiles, KELVARO_PAGE_FILE_COUNT);
  EXPECT_NE(base::asciiLower(readWhole(**fs, "index.html")).find("<html"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro::crypto
