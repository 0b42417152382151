// Encodings and conveniences shared by both crypto back ends.
#include "backend/platform/crypto.h"

namespace kelvaro::platform::crypto {

namespace {
// The position of a character here is its 6-bit value, and the ranges in base64Decode must follow
// the same order.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const void* data, size_t n) {
  auto p = static_cast<const uint8_t*>(data);
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes. "foo" is 0x666F6F, which
    // gives 25, 38, 61 and 47, hence "Zm9v". The top index needs no mask because v has no bits
    // above 24.
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte fills two characters and two leftover bytes fill three, with zero bits at
  // the end; "=" pads the group to four.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Result<Bytes> base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this check and decodes to no bytes.
  if (s.size() % 4 != 0) return base::fail("illegal base64 data: length is not a multiple of 4");
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      // Padding is accepted only in the last two places of the last group. Anywhere else "="
      // reaches val, which rejects it.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // After one "=" only another may follow, so "Zg=a" fails at byte 3.
      if (pad) return base::fail("illegal base64 data at input byte " + std::to_string(i + static_cast<size_t>(k)));
      v[k] = val(c);
      if (v[k] < 0)
        return base::fail("illegal base64 data at input byte " + std::to_string(i + static_cast<size_t>(k)));
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(w >> 16));
    // Each "=" takes away one output byte: "Zg==" yields 0x660000, of which only 0x66 is kept.
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

std::string hexEncode(const void* data, size_t n) {
  static const char* d = "0123456789abcdef";
  auto p = static_cast<const uint8_t*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  return out;
}

std::array<uint8_t, 16> md5(std::string_view data) {
  Md5 h;
  h.update(data.data(), data.size());
  return h.finish();
}

base::Result<Bytes> randomBytes(size_t n) {
  Bytes b(n);
  if (auto s = randomBytes(b.data(), n); !s) return std::unexpected(s.error());
  return b;
}

}  // namespace kelvaro::platform::crypto
