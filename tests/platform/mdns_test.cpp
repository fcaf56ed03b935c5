/*
 * Checks that mDNS messages survive encoding and parsing, that malformed packets are refused
 * whole, and that the cache turns records into services and drops them in time. The announcement
 * helper builds the four records that make up one service, for the codec and the cache alike,
 * while broken packets are spelled out byte by byte. The cache is handed each moment as an
 * argument, so a test moves through seconds of a record's life without waiting.
 */
#include <gtest/gtest.h>

#include "platform/mdns/browser.hpp"
#include "platform/mdns/dns.hpp"

namespace qm::mdns {
namespace {

using namespace std::chrono_literals;

Name name(std::string_view text) {
  return name_from(text).value();
}

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

const Name kType = name("_quillmere._tcp.local.");

// The records form a chain: the type's PTR names the instance, its SRV gives port and host, and
// the host's A gives the address. For "abc" the host is quillmere-abc.local. All four share ttl,
// so a ttl of 0 withdraws the whole service.
Message announcement(std::string_view instance, std::uint32_t ttl, net::Ipv4 address,
                     std::uint16_t port = 47800) {
  const Name full = name(std::string(instance) + "._quillmere._tcp.local.");
  const Name host = name("quillmere-" + std::string(instance) + ".local.");
  Message m;
  m.response = true;
  m.answers = {
      Record{kType, kTypePtr, false, ttl, Ptr{full}},
      Record{full, kTypeSrv, true, ttl, Srv{0, 0, port, host}},
      Record{full, kTypeTxt, true, ttl,
             Txt{{"id=" + std::string(instance), "name=Desk", "os=linux"}}},
      Record{host, kTypeA, true, ttl, A{address}},
  };
  return m;
}

TEST(MdnsCodec, MessagesSurviveTheRoundTrip) {
  Message m = announcement("abc", 120, {10, 0, 0, 5});
  m.questions = {Question{kType, kTypePtr, true}};
  m.additional = {Record{name("x.local."), 99, false, 5, Other{bytes({1, 2, 3})}}};
  EXPECT_EQ(parse(encode(m)), m);
  EXPECT_EQ(name_text(name("A.b.")), "A.b.");
  EXPECT_TRUE(same_name(name("Quillmere-X.LOCAL"), name("quillmere-x.local.")));
  // The first has an empty label, the second a label one over DNS's limit of 63 bytes.
  EXPECT_EQ(name_from("a..b"), std::nullopt);
  EXPECT_EQ(name_from(std::string(64, 'a')), std::nullopt);
}

// A response holding one PTR answer for "_q._tcp.local" written as the bytes after the header.
Bytes response(std::initializer_list<int> body, int answers = 1) {
  // The twelve header bytes put the body at offset 12, which the pointers in the tests count from.
  // 0x84 sets the response and authoritative bits, and answers fills the low byte of the answer
  // count.
  Bytes out = bytes({0, 0, 0x84, 0, 0, 0, 0, answers, 0, 0, 0, 0});
  for (int b : body) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(MdnsCodec, CompressionPointsBackwardsOnly) {
  // Offset 12: "_q" "_tcp" "local" 0; then a PTR whose data is "i" + pointer to offset 12.
  const Bytes good = response({2, '_', 'q', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a',  'l', 0,
                               0, 12,  0,   1, 0,   0,   0,   120, 0, 4,   1,   'i', 0xc0, 12});
  const auto parsed = parse(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<Ptr>(parsed->answers[0].data).target, name("i._q._tcp.local."));

  // Rows that begin with 0 use the root name, so that the fault lies elsewhere than in the name.
  // In the loop of two, the name at 12 reads a and points to 16, where b points back to 12.
  const struct {
    const char* what;
    Bytes packet;
  } bad[] = {
      {"a pointer to itself", response({0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})},
      {"a pointer forwards", response({0xc0, 14, 1, 'a', 0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})},
      {"a loop of two",
       response({1, 'a', 0xc0, 16, 1, 'b', 0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"a reserved label kind", response({0x80, 0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})},
      {"a label of 64",
       [] {
         Bytes b = response({64});
         b.insert(b.end(), 64, 'a');
         for (int x : {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})
           b.push_back(static_cast<std::uint8_t>(x));
         return b;
       }()},
      {"a name over 255",
       [] {
         // Each label of 63 is legal alone, but five with their length bytes make 320 bytes.
         Bytes b = response({});
         for (int i = 0; i < 5; ++i) {
           b.push_back(63);
           b.insert(b.end(), 63, 'a');
         }
         for (int x : {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})
           b.push_back(static_cast<std::uint8_t>(x));
         return b;
       }()},
      {"a truncated record", response({0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0})},
      {"data longer than the packet", response({0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 9, 3, 'a'})},
      {"an address of three bytes", response({0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 10, 0, 0})},
      {"a TXT string overrunning its record",
       response({0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 2, 5, 'a'})},
      {"a count the packet can't hold", response({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}, 9)},
      {"a header cut short", bytes({0, 0, 0x84})},
      {"nothing", Bytes{}},
  };
  for (const auto& c : bad) EXPECT_EQ(parse(c.packet), std::nullopt) << c.what;
}

TEST(MdnsCodec, ForeignRecordsAreKeptOrSkippedButNeverMisread) {
  // A record of another class is read past; an unknown type is kept as it is.
  const Bytes packet = response({0, 0, 1,  0, 3, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4,  // class CH
                                 0, 0, 47, 0, 1, 0, 0, 0, 1, 0, 2, 7, 7},
                                2);
  // The type 47 record is found only if the first one is skipped by its exact length, 15 bytes
  // with its root name.
  const auto parsed = parse(packet);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->answers.size(), 1u);
  EXPECT_EQ(parsed->answers[0].type, 47);
  EXPECT_EQ(std::get<Other>(parsed->answers[0].data).data, bytes({7, 7}));
  // Keys match in any case, the value starts after the first equals sign, and a key without one
  // gives an empty value, unlike a missing key.
  EXPECT_EQ(txt_value(Txt{{"ID=x", "flag", "name=a=b"}}, "id"), "x");
  EXPECT_EQ(txt_value(Txt{{"ID=x", "flag", "name=a=b"}}, "flag"), "");
  EXPECT_EQ(txt_value(Txt{{"ID=x", "flag", "name=a=b"}}, "name"), "a=b");
  EXPECT_EQ(txt_value(Txt{}, "os"), std::nullopt);
}

TEST(MdnsCache, ResolvesExpiresAndSaysGoodbye) {
  Cache cache(kType);
  const auto t0 = Cache::Clock::now();
  cache.take(announcement("abc", 10, {10, 0, 0, 5}), t0);
  auto services = cache.services();
  ASSERT_EQ(services.size(), 1u);
  const Resolved& r = services.begin()->second;
  EXPECT_EQ(r.full_name, "abc._quillmere._tcp.local.");
  EXPECT_EQ(r.addresses, (std::vector<net::Ipv4>{{10, 0, 0, 5}}));
  EXPECT_EQ(r.port, 47800);

  // Refreshed at 80 %, 85 %, 90 % and 95 % of the life, each once.
  EXPECT_TRUE(cache.refresh(t0 + 7s).empty());
  // A life of 10 s puts the first step at 8 s, when each of the four records is due once.
  EXPECT_EQ(cache.refresh(t0 + 8s).size(), 4u);
  EXPECT_TRUE(cache.refresh(t0 + 8s).empty());
  EXPECT_FALSE(cache.expire(t0 + 9s));
  EXPECT_TRUE(cache.expire(t0 + 10s));
  EXPECT_TRUE(cache.services().empty());

  cache.take(announcement("abc", 120, {10, 0, 0, 5}), t0);
  // A ttl of 0 takes the records out at once, without a call to expire.
  cache.take(announcement("abc", 0, {10, 0, 0, 5}), t0 + 1s);
  EXPECT_TRUE(cache.services().empty());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(MdnsCache, ANewAddressFlushesTheOldOneAndStrangersAreIgnored) {
  Cache cache(kType);
  const auto t0 = Cache::Clock::now();
  cache.take(announcement("abc", 120, {10, 0, 0, 5}), t0);
  Message moved = announcement("abc", 120, {10, 0, 0, 9});
  moved.answers.push_back(
      Record{name("quillmere-abc.local."), kTypeA, true, 120, A{{169, 254, 3, 4}}});
  cache.take(moved, t0 + 2s);
  EXPECT_EQ(cache.services().begin()->second.addresses,
            (std::vector<net::Ipv4>{{10, 0, 0, 9}, {169, 254, 3, 4}}));

  // Addresses of hosts no service names, and records of other types, are not kept.
  Message stranger;
  stranger.response = true;
  stranger.answers = {
      Record{name("printer.local."), kTypeA, false, 120, A{{10, 0, 0, 7}}},
      Record{name("_ipp._tcp.local."), kTypePtr, false, 120, Ptr{name("p._ipp._tcp.local.")}}};
  // The size is compared because stray records would not show among the services.
  const std::size_t before = cache.size();
  cache.take(stranger, t0 + 3s);
  EXPECT_EQ(cache.size(), before);
}

TEST(MdnsCache, AFloodStaysCapped) {
  Cache cache(kType);
  const auto t0 = Cache::Clock::now();
  for (int i = 0; i < 2000; ++i)
    cache.take(
        announcement("flood" + std::to_string(i), 120,
                     {10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}),
        t0);
  EXPECT_LE(cache.size(), kCacheLimit);
  EXPECT_LE(cache.services().size(), kServiceLimit);
  EXPECT_GT(cache.services().size(), 0u);
}

}  // namespace
}  // namespace qm::mdns
