/*
 * Seals and opens strings through the public calls, each test in its own temporary folder so that
 * the POSIX key starts out absent. The first two tests run on every platform and cover the round
 * trip and the refusal of foreign bytes. The last is for POSIX alone and looks at the key file
 * itself: how it is created under contention, its mode, and its refusal once others may read it.
 */
#include "backend/platform/protect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "backend/platform/fs.h"
#include "testutil/testutil.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelvaro::platform::protect {
namespace {

TEST(Protect, SealsForTheUserAndOpensAgain) {
  testutil::TempDir dir;
  const std::string secret = "eyJhbGciOi.secret-token.中文";
  auto a = forUser(secret, dir.path());
  ASSERT_TRUE(a) << a.error().text();
  auto b = forUser(secret, dir.path());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(*a, *b) << "each seal is fresh";
  const std::string bytes(a->begin(), a->end());
  EXPECT_EQ(bytes.find("secret-token"), std::string::npos);
  for (const auto* s : {&*a, &*b}) {
    auto opened = openForUser(*s, dir.path());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, secret);
  }
  // An empty secret must survive too: its sealed form has the least length that opening accepts on
  // POSIX.
  auto empty = forUser("", dir.path());
  ASSERT_TRUE(empty) << empty.error().text();
  auto openedEmpty = openForUser(*empty, dir.path());
  ASSERT_TRUE(openedEmpty) << openedEmpty.error().text();
  EXPECT_EQ(*openedEmpty, "");
}

TEST(Protect, RefusesWhatItDidNotSeal) {
  testutil::TempDir dir;
  auto sealed = forUser("token", dir.path());
  ASSERT_TRUE(sealed) << sealed.error().text();
  crypto::Bytes changed = *sealed;
  // One flipped bit is enough. On POSIX the change is caught wherever the middle byte falls: the
  // prefix comparison or the GCM check fails.
  changed[changed.size() / 2] ^= 0x01;
  const std::string plain = "a-token-stored-in-the-clear-by-an-old-version";
  // Neither entry gets as far as decryption on POSIX: the text does not start with the magic
  // bytes, and the empty blob is too short.
  std::vector<crypto::Bytes> bads = {crypto::Bytes(plain.begin(), plain.end()), crypto::Bytes{}};
  // Wine's CryptUnprotectData does not check a blob's integrity; Windows does.
  if (testutil::underWine())
    std::cout << "[   NOTE   ] Wine does not check a sealed blob's integrity: the changed blob is not tried\n";
  else
    bads.push_back(changed);
  for (const crypto::Bytes& bad : bads) {
    EXPECT_FALSE(openForUser(bad, dir.path())) << bad.size();
  }
}

#ifndef _WIN32
TEST(Protect, TheStandInKeyIsTheUsersAlone) {
  testutil::TempDir dir, other;
  // Many first uses at once agree on one key.
  std::vector<crypto::Bytes> seals(8);
  // The folder is still empty, so the threads race to create the key. Each writes only its own,
  // already existing element of seals, which needs no lock.
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seals.size(); ++i)
    threads.emplace_back([&, i] {
      auto s = forUser("t" + std::to_string(i), dir.path());
      // A failed seal leaves the element empty, and opening it below then fails the test on the
      // main thread.
      if (s) seals[i] = *s;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seals.size(); ++i) {
    auto opened = openForUser(seals[i], dir.path());
    ASSERT_TRUE(opened) << i << ": " << opened.error().text();
    EXPECT_EQ(*opened, "t" + std::to_string(i));
  }
  const std::string keyFile = dir / "user.key";
  struct stat st;
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Another folder's key opens nothing of this one.
  ASSERT_TRUE(forUser("x", other.path()));
  // The seal above gave the other folder a key of its own. Without it this would fail merely for
  // want of a key file and prove nothing about wrong keys.
  EXPECT_FALSE(openForUser(seals[0], other.path()));

  // A key others could have read is refused rather than used, for sealing and opening alike.
  ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
  auto refused = forUser("y", dir.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("only this user can read"), std::string::npos) << refused.error().text();
  EXPECT_FALSE(openForUser(seals[0], dir.path()));
}
#endif

}  // namespace
}  // namespace kelvaro::platform::protect
