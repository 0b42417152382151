/*
 * Checks address parsing, prefix matching, the walk through forwarded hops and the grouping key,
 * using tables of cases. Each test loops over its table and prints the failing case's text, so a
 * new rule usually needs just one more row. The addresses come mostly from documentation and
 * private ranges; nothing here touches the network.
 */
#include "server/address.h"

#include <gtest/gtest.h>

namespace kelvaro::server {
namespace {

// Builds the trusted list from texts. It uses EXPECT and a check rather than ASSERT, because
// ASSERT returns without a value and does not compile in a function that returns one.
std::vector<AddressRange> ranges(std::initializer_list<const char*> texts) {
  std::vector<AddressRange> out;
  for (const char* t : texts) {
    auto r = parseAddressRange(t);
    EXPECT_TRUE(r) << t;
    if (r) out.push_back(*r);
  }
  return out;
}

TEST(AddressTest, RangesParseAndContain) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4-mapped is the same address
      {"0.0.0.0/0", "192.0.2.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // every IPv4 address, no IPv6 one
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto r = parseAddressRange(c.range);
    // ASSERT ends the test here, since the lines below dereference the optional.
    ASSERT_TRUE(r) << c.range;
    auto a = parseAddress(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(r->contains(*a), c.inside) << c.range << " " << c.address;
  }
  // The refused forms include too few IPv4 parts, prefixes out of range for their family, an empty
  // or half-numeric prefix, a port, and brackets, which parseAddress alone would accept.
  for (const char* bad : {"", "10.0.0", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "::1/129", "host.example", "[::1]",
                          "10.0.0.1/8x", "1.2.3.4:80"})
    EXPECT_FALSE(parseAddressRange(bad)) << bad;
}

TEST(AddressTest, TheClientIsTheRightMostUntrustedHop) {
  const auto trusted = ranges({"127.0.0.1", "10.0.0.0/8"});
  struct Case {
    const char* what;
    const char* peer;
    std::vector<std::string> forwardedFor;
    const char* client;
  };
  // Entries in one string share a header; separate strings are separate headers in order of
  // arrival. The expected client is the normalised text, so a mapped peer comes back as plain
  // IPv4.
  const Case cases[] = {
      {"an untrusted peer's header is ignored", "192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},
      {"a trusted peer without the header", "127.0.0.1", {}, "127.0.0.1"},
      {"the proxy's client", "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"a forged entry left of the real client", "127.0.0.1", {"203.0.113.9, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops are passed over", "127.0.0.1", {"198.51.100.1, 10.1.1.1,10.2.2.2"}, "198.51.100.1"},
      {"headers read in order", "127.0.0.1", {"203.0.113.9", "198.51.100.1, 10.1.1.1"}, "198.51.100.1"},
      {"every hop trusted: the left-most", "127.0.0.1", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      {"not an address: the last trusted hop", "127.0.0.1", {"198.51.100.1, garbage, 10.1.1.1"}, "10.1.1.1"},
      {"not an address next to the proxy", "127.0.0.1", {"unknown"}, "127.0.0.1"},
      {"blanks and empty entries", "127.0.0.1", {" , 198.51.100.1 ,, "}, "198.51.100.1"},
      {"IPv6 in brackets", "127.0.0.1", {"[2001:db8::5]"}, "2001:db8::5"},
      {"IPv4-mapped peer", "::ffff:192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},
      {"IPv4-mapped trusted peer", "::ffff:127.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, trusted), c.client) << c.what;
  // With an empty list the peer itself is not trusted, so its header is not read.
  EXPECT_EQ(clientAddress("127.0.0.1", {"198.51.100.1"}, {}), "127.0.0.1") << "no trusted proxies";

  // A chain longer than the hops read ends at the last trusted one read.
  std::string chain = "198.51.100.1";
  for (int i = 0; i < 40; ++i) chain += ", 10.0.0." + std::to_string(i + 1);
  EXPECT_EQ(clientAddress("127.0.0.1", {chain}, trusted, 32), "10.0.0.9");
}

TEST(AddressTest, IPv6IsGroupedBySlash64) {
  struct Case {
    const char* address;
    const char* group;
  };
  // Upper-case hex comes out in lower case, because the key is printed from the bytes and not
  // copied from the input.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(addressGroup(c.address), c.group) << c.address;
}

}  // namespace
}  // namespace kelvaro::server
