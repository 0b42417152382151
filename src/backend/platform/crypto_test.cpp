/*
 * Tests the crypto functions through their public interface, so the same cases fit whichever back
 * end is linked in. Published vectors fix the exact output of AES-GCM, MD5 and Base64, and round
 * trips confirm that opening and decoding undo sealing and encoding. Further cases damage the
 * input or give wrong sizes and expect an error. The small helpers at the top convert between hex,
 * bytes and text.
 */
#include "backend/platform/crypto.h"

#include <gtest/gtest.h>

namespace kelvaro::platform::crypto {
namespace {

Bytes unhex(std::string_view h) {
  Bytes b;
  // Comparing i + 1 keeps an empty string out of the loop without a subtraction that could wrap;
  // an odd last digit would be ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
std::string hex(const Bytes& b) { return hexEncode(b.data(), b.size()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Test cases 13, 14 and 16 of the GCM specification (McGrew & Viega), 256-bit keys.
TEST(Crypto, AesGcmPublishedVectors) {
  // The cases cover empty text, text of one whole block, and text that ends inside a block
  // together with additional data.
  struct {
    const char *key, *iv, *pt, *aad, *ct, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7"
       "ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
       "a"
       "bcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    Bytes key = unhex(c.key), iv = unhex(c.iv), pt = unhex(c.pt), aad = unhex(c.aad);
    auto sealed = aesGcmSeal(key, iv, str(pt), str(aad));
    ASSERT_TRUE(sealed) << sealed.error().text();
    // Also fixes the layout: ciphertext first, tag directly behind it.
    EXPECT_EQ(hex(*sealed), std::string(c.ct) + c.tag);
    auto opened = aesGcmOpen(key, iv, *sealed, str(aad));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, pt);
  }
}

TEST(Crypto, AesGcmRejectsTamperingAndBadSizes) {
  Bytes key(32, 7), nonce(12, 9);
  auto sealed = aesGcmSeal(key, nonce, "secret text");
  ASSERT_TRUE(sealed);
  // The 11-byte text seals to 27 bytes, so index 0 changes the ciphertext and index 26 the tag. A
  // single flipped bit in either must make opening fail.
  for (size_t i : {size_t{0}, sealed->size() - 1}) {
    Bytes t = *sealed;
    t[i] ^= 1;
    EXPECT_FALSE(aesGcmOpen(key, nonce, t)) << i;
  }
  // Sealed with no additional data, so supplying some when opening has to fail as well.
  EXPECT_FALSE(aesGcmOpen(key, nonce, *sealed, "other aad"));
  // Five bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(aesGcmOpen(key, nonce, Bytes(5)));
  EXPECT_FALSE(aesGcmSeal(Bytes(16), nonce, "x"));
  EXPECT_FALSE(aesGcmSeal(key, Bytes(8), "x"));
}

TEST(Crypto, Md5Rfc1321Vectors) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    auto d = md5(c.in);
    EXPECT_EQ(hexEncode(d.data(), d.size()), c.want) << c.in;
  }
  // Streaming in pieces gives the same digest, and the object is reusable after finish().
  Md5 h;
  h.update("message ", 8);
  h.update("digest", 6);
  auto d = h.finish();
  EXPECT_EQ(hexEncode(d.data(), 16), "f96b697d7cb7938d525a2f31aaf161d0");
  // Continues on the object just finished; leftovers of the first message would change this
  // digest.
  h.update("abc", 3);
  d = h.finish();
  EXPECT_EQ(hexEncode(d.data(), 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Crypto, Base64Rfc4648Vectors) {
  // The lengths 0 to 6 meet each remainder by three twice or more, so no padding, "=" and "==" are
  // all covered.
  struct {
    const char *in, *want;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(std::string_view(c.in)), c.want);
    auto d = base64Decode(c.want);
    ASSERT_TRUE(d) << c.want;
    EXPECT_EQ(str(*d), c.in);
  }
  // Every byte value once; 256 is 85 groups of three and one byte over, so the text ends in "==".
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // A failed decode turns into an empty vector here and so fails the comparison.
  EXPECT_EQ(base64Decode(base64Encode(all)).value_or(Bytes{}), all);
  // In order: a length that is not a multiple of 4, padding from the second place, a character
  // outside the alphabet, padding before the last group, and padding at the front.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zm9"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  // Two honest 32-byte draws are equal with a chance of 1 in 2^256, so a match means the generator
  // is not filling the buffer with random data.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, Bytes(32, 0));
}

}  // namespace
}  // namespace kelvaro::platform::crypto
