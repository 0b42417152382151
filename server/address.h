// Client addresses as the limits see them. Behind a reverse proxy every connection comes from
// the proxy, so the client is read from X-Forwarded-For, but only when the connection comes from
// a proxy this service was told to trust: anyone else could write any address there. IPv6
// addresses are grouped by their /64 prefix, the least a single subscriber is usually given, so
// one client cannot walk its own prefix to escape a per-address limit.
// Pure functions; no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::server {

// An address or a network: ADDR or ADDR/BITS, IPv4 or IPv6. IPv4 is held as IPv4-mapped IPv6.
struct AddressRange {
  std::array<uint8_t, 16> bytes{};
  int bits = 128;

  bool contains(const std::array<uint8_t, 16>& address) const;
};

// Parses "10.0.0.1", "10.0.0.0/8", "2001:db8::/32", "::1"; nullopt when it is none of these.
std::optional<AddressRange> parseAddressRange(std::string_view text);

// The 16 bytes of an IPv4 (as IPv4-mapped) or IPv6 address text; nullopt otherwise. Surrounding
// blanks and an IPv6 address in brackets are accepted, a port or a zone is not.
std::optional<std::array<uint8_t, 16>> parseAddress(std::string_view text);

// The client of a request that came from peer, given its X-Forwarded-For values in the order
// they were received: when the peer is trusted, the right-most address in the chain that is not
// a trusted proxy (each proxy appends the address it was connected from, so everything left of
// the first untrusted hop may be forged); the peer itself otherwise. A hop that is not an
// address ends the walk at the last trusted one. At most maxHops entries are read from the right.
std::string clientAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<AddressRange>& trusted, size_t maxHops = 32);

// The key of an address for per-address limits: an IPv4 address as itself (also when written
// IPv4-mapped), an IPv6 address as its /64 ("2001:db8:1:2::/64"); any other text as it is.
std::string addressGroup(const std::string& address);

}  // namespace kelvaro::server
