/*
 * Turns address texts into one 16-byte form and decides from it which address a request is
 * attributed to. IPv4 is stored behind the ::ffff: prefix, so a single prefix comparison serves
 * both families. clientAddress starts from the peer and moves left through the forwarded entries
 * while the address it stands on is in a trusted range. Results are printed again by format, so
 * different spellings of an address give the same text and can serve as a key.
 */
#include "server/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kelvaro::server {
namespace {

using Bytes = std::array<uint8_t, 16>;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isMappedV4(const Bytes& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

std::string format(const Bytes& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isMappedV4(b)) {
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  } else {
    in6_addr a{};
    std::memcpy(a.s6_addr, b.data(), 16);
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

bool isTrusted(const Bytes& b, const std::vector<AddressRange>& trusted) {
  for (const AddressRange& r : trusted)
    if (r.contains(b)) return true;
  return false;
}

}  // namespace

bool AddressRange::contains(const Bytes& address) const {
  int left = bits;
  for (size_t i = 0; i < 16 && left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((address[i] & mask) != (bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<Bytes> parseAddress(std::string_view text) {
  text = trimBlanks(text);
  // Brackets come off only as a pair around the whole text, so "[::1]:80" keeps them and fails to
  // parse.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  Bytes b{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, &v4.s_addr, 4);
    return b;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(b.data(), v6.s6_addr, 16);
    return b;
  }
  return std::nullopt;
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
  text = trimBlanks(text);
  std::string_view address = text, bitsText;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    bitsText = text.substr(slash + 1);
  }
  auto b = parseAddress(address);
  // parseAddress takes brackets, a range does not, hence the extra test.
  if (!b || address.find('[') != std::string_view::npos) return std::nullopt;
  const bool v4 = address.find(':') == std::string_view::npos;
  const int most = v4 ? 32 : 128;
  int bits = most;
  if (address.size() != text.size()) {
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 || bits > most)
      return std::nullopt;
  }
  return AddressRange{*b, v4 ? bits + 96 : bits};
}

std::string clientAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<AddressRange>& trusted, size_t maxHops) {
  auto peerBytes = parseAddress(peer);
  if (!peerBytes) return peer;
  std::string current = format(*peerBytes);
  if (!isTrusted(*peerBytes, trusted)) return current;
  size_t hops = 0;
  // The last header and its right-most entry were added nearest to this server, so both loops run
  // backwards.
  for (auto header = forwardedFor.rbegin(); header != forwardedFor.rend(); ++header) {
    std::string_view rest(*header);
    while (hops < maxHops) {
      const size_t comma = rest.rfind(',');
      const std::string_view hop = trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      // Empty entries are skipped and use up no hop.
      if (!hop.empty()) {
        ++hops;
        auto b = parseAddress(hop);
        // Not an address: what lies left of it cannot be read, so the last trusted hop stands.
        if (!b) return current;
        current = format(*b);
        if (!isTrusted(*b, trusted)) return current;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
    if (hops >= maxHops) break;
  }
  return current;
}

std::string addressGroup(const std::string& address) {
  auto b = parseAddress(address);
  if (!b) return address;
  if (isMappedV4(*b)) return format(*b);
  for (size_t i = 8; i < 16; ++i) (*b)[i] = 0;
  return format(*b) + "/64";
}

}  // namespace kelvaro::server
