/*
 * Checks which names the page source serves, against a small tree sealed in memory and against the
 * page built into the program. The tests keep three outcomes apart: served text, a successful
 * answer without a file, and an error.
 */
#include "backend/page_source.h"

#include <gtest/gtest.h>

#include "backend/base/strings.h"
#include "backend/crypto/asset_crypto.h"
#include "backend/platform/crypto.h"

namespace kelvaro {
namespace {

namespace pc = platform::crypto;

// Builds a stored file as the nonce followed by the sealed bytes. The nonce is drawn anew for each
// file because AES-GCM must not use one twice under the same key.
std::string seal(const pc::Bytes& key, std::string_view plain) {
  pc::Bytes nonce = pc::randomBytes(pc::kNonceSize).value();
  auto ct = pc::aesGcmSeal(key, nonce, plain);
  EXPECT_TRUE(ct) << ct.error().text();
  std::string out(nonce.begin(), nonce.end());
  out.append(ct->begin(), ct->end());
  return out;
}

TEST(PageSource, ServesDecipheredFilesAndNothingElse) {
  pc::Bytes key = pc::randomBytes(pc::kKeySize).value();
  pc::Bytes otherKey = pc::randomBytes(pc::kKeySize).value();
  // The key lies in the tree beside the files it opens. Only broken.js is sealed with a different
  // key, so its authentication fails on reading.
  auto tree = crypto::MemoryTree::copyOf({
      {".akey", std::string(key.begin(), key.end())},
      {"index.html", seal(key, "<!doctype html><p>hi</p>")},
      {"assets/app.js", seal(key, "console.log(1)")},
      {"assets/.hidden.js", seal(key, "secret")},
      {"broken.js", seal(otherKey, "not ours")},
  });
  ASSERT_TRUE(tree) << tree.error().text();
  auto fs = crypto::NewDecryptFS(*tree);
  ASSERT_TRUE(fs) << fs.error().text();
  PageSource page(*fs);

  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"index.html", "<!doctype html><p>hi</p>"},
      {"assets/app.js", "console.log(1)"},
      {"assets", std::nullopt},  // a folder is no file
      {"missing.css", std::nullopt},
      {".akey", std::nullopt},  // the key is never served
      {"assets/.hidden.js", std::nullopt},
      {"../index.html", std::nullopt},
      {"assets//app.js", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = page.read(c.name);
    // A refused name must still be a success that holds no value; an error here would fail the
    // test.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Sealed under another key: an error, not a missing file and not the stored bytes.
  auto bad = page.read("broken.js");
  ASSERT_FALSE(bad);
  // The message has to name the file, so a failed read can be traced.
  EXPECT_NE(bad.error().text().find("decrypt broken.js"), std::string::npos) << bad.error().text();
}

TEST(PageSource, BuiltInPageHasAnIndex) {
  auto built = builtInPage();
  ASSERT_TRUE(built) << built.error().text();
  auto& page = *built;
  auto index = page->read("index.html");
  ASSERT_TRUE(index) << index.error().text();
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(index->has_value());
  EXPECT_NE(base::asciiLower(**index).find("<html"), std::string::npos);
  auto key = page->read(".akey");
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->has_value());
}

}  // namespace
}  // namespace kelvaro
