/*
 * Checks how computers on one local network find each other, first through plain functions
 * (address choice, filtering of advertised text, computer names, the stored machine id) and then
 * over multicast between two network namespaces. On a link, side 0 advertises or sends hand-made
 * packets while side 1 browses, and the tests poll the browser's list until it shows the expected
 * state or time runs out. Sockets, browsers and advertisements are created inside link.run, so
 * that they belong to the intended side. An advertisement lasts as long as its object, so a test
 * must hold on to it while it expects to be found. Link tests are skipped where the link can't be
 * set up.
 */
#include "agent/discovery/discovery.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/saved.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tools/netns.hpp"

namespace qm::discovery {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;
using qm::testing::NetnsPair;

TEST(Discovery, TheListedAddressIsOrdinaryFirstThenLowest) {
  const struct {
    std::vector<net::Ipv4> addresses;
    std::optional<net::Ipv4> chosen;
  } cases[] = {
      {{{169, 254, 3, 4}, {192, 168, 1, 20}}, net::Ipv4{192, 168, 1, 20}},
      {{{10, 0, 0, 9}, {10, 0, 0, 5}}, net::Ipv4{10, 0, 0, 5}},
      {{{127, 0, 0, 1}, {169, 254, 0, 1}}, net::Ipv4{169, 254, 0, 1}},
      {{{127, 0, 0, 1}}, net::Ipv4{127, 0, 0, 1}},
      {{{203, 0, 113, 5}, {192, 168, 0, 7}}, net::Ipv4{192, 168, 0, 7}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_address(c.addresses), c.chosen);
}

TEST(Discovery, AdvertisedTextIsFilteredAndFitted) {
  mdns::Resolved r;
  r.addresses = {{10, 0, 0, 5}};
  // The name literal below is in two pieces because a hex escape takes in every hex digit that
  // follows, so an "e" straight after \xae would become part of it.
  r.port = 47800;
  // Direction marks, controls and broken UTF-8 can't disguise a name in the list.
  r.txt = {{"id=m1",
            "name=Desk\xe2\x80\xae"
            "elif.exe\x01\xff",
            "os=li\x1bnux"}};
  // The broken byte \xff is dropped here, whereas computer_name_from puts U+FFFD in its place.
  const auto nearby = nearby_from(r);
  ASSERT_TRUE(nearby);
  EXPECT_EQ(*nearby,
            (Nearby{"m1", "Deskelif.exe", "linux", SocketAddress::v4({10, 0, 0, 5}, 47800)}));
  r.txt = {};
  EXPECT_EQ(nearby_from(r)->name, "");  // no stand-in: an empty name stays empty
  // Missing texts still give an entry, but a missing address gives none, as there would be nowhere
  // to connect to.
  r.addresses.clear();
  EXPECT_EQ(nearby_from(r), std::nullopt);

  // The name is cut on a character boundary to fit one TXT string.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xe2\x82\xac";  // 300 bytes
  // A TXT string holds at most 255 bytes. "name=" takes 5 and leaves 250, so 83 characters of 3
  // bytes (249) fit and an 84th would need 252.
  const mdns::Service s = service("m1", long_name, 47801);
  EXPECT_EQ(s.txt[1].first, "name");
  EXPECT_EQ(s.txt[1].second.size(), 249u);  // "name=" and 83 whole characters
  EXPECT_EQ(s.txt[2], (std::pair<std::string, std::string>{"os", "linux"}));
  EXPECT_EQ(s.host, "quillmere-m1.local.");
}

TEST(Discovery, ComputerNameAndOwnMachineId) {
  EXPECT_EQ(computer_name_from("studio-mac.local"), "studio-mac");
  EXPECT_EQ(computer_name_from("studio"), "studio");
  EXPECT_EQ(computer_name_from(""), "This computer");
  EXPECT_EQ(computer_name_from(".local"), "This computer");
  EXPECT_EQ(computer_name_from("caf\xff"), "caf\xef\xbf\xbd");
  EXPECT_FALSE(computer_name().empty());

  // No file and a file that doesn't parse both give no id. The last case writes through
  // save_saved, so reader and writer must agree on the file's name and format.
  qm::testing::ScratchFolder folder;
  EXPECT_EQ(own_machine_id(folder.path()), std::nullopt);
  qm::testing::write_bytes(folder / "sharing.json", as_bytes("{not json"));
  EXPECT_EQ(own_machine_id(folder.path()), std::nullopt);
  qm::testing::ScratchFolder other;
  auto saved = agent::Saved::fresh().value();
  ASSERT_TRUE(agent::save_saved(other.path(), saved));
  EXPECT_EQ(own_machine_id(other.path()), saved.machine_id);
}

// A browser on side 1 of the link, and what its callback saw.
struct Watcher {
  std::unique_ptr<Browser> browser;
  // Atomic, so that the callback may count on a thread other than the test's.
  std::atomic<int> changes{0};

  // The callback holds this, so a Watcher must stay where it was built; the atomic member already
  // rules out copying and moving it. A failed ASSERT leaves only the lambda, so the constructor
  // still finishes, with browser null.
  explicit Watcher(const NetnsPair& link) {
    link.run(1, [&] {
      auto started = Browser::start([this] { ++changes; });
      ASSERT_TRUE(started) << started.error().text();
      browser = std::move(*started);
    });
  }
  // Gives an empty list when the browser didn't start, so a test then fails on its expectations
  // and not on a null pointer.
  std::vector<Nearby> list() const { return browser ? browser->list() : std::vector<Nearby>{}; }
};

std::optional<Advertisement> advertise_on(const NetnsPair& link, const std::string& id,
                                          std::uint16_t port) {
  // Stays empty if advertising failed, since the ASSERT returns from the lambda alone. The caller
  // must keep the result, as dropping it withdraws the service.
  std::optional<Advertisement> out;
  link.run(0, [&] {
    auto made = advertise(id, "Desk " + id, port);
    ASSERT_TRUE(made) << made.error().text();
    out = std::move(*made);
  });
  return out;
}

TEST(DiscoveryLink, FoundQuicklyAndGoneWithTheGoodbye) {
  NetnsPair link("10.231.21");
  if (!link.ready()) GTEST_SKIP() << link.why();
  Watcher watcher(link);
  auto ad = advertise_on(link, "aa01", 47800);
  const auto start = std::chrono::steady_clock::now();
  // The wait is longer than the 2.5 s allowed below, so a slow find is told apart from no find at
  // all.
  ASSERT_TRUE(eventually([&] { return watcher.list().size() == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(watcher.list()[0],
            (Nearby{"aa01", "Desk aa01", "linux", SocketAddress::v4({10, 231, 21, 1}, 47800)}));
  EXPECT_GT(watcher.changes.load(), 0);

  ad.reset();
  EXPECT_TRUE(eventually([&] { return watcher.list().empty(); }, 3s));
}

TEST(DiscoveryLink, TwoComputersInFullNameOrderAndAMoveIsReannounced) {
  NetnsPair link("198.18.7");
  if (!link.ready()) GTEST_SKIP() << link.why();
  // bb02 is advertised first, so an order of aa01, bb02 can't come from the order of starting.
  auto second = advertise_on(link, "bb02", 47802);
  auto first = advertise_on(link, "aa01", 47801);
  Watcher watcher(link);  // started late: it asks, and both answer
  ASSERT_TRUE(eventually([&] { return watcher.list().size() == 2; }, 5s));
  EXPECT_EQ(watcher.list()[0].machine_id, "aa01");
  EXPECT_EQ(watcher.list()[1].machine_id, "bb02");
  EXPECT_EQ(watcher.list()[0].addr, SocketAddress::v4({198, 18, 7, 1}, 47801));

  // A link-local address doesn't displace an ordinary one; a lower ordinary one does.
  ASSERT_EQ(link.shell(0, "ip addr add 169.254.3.4/16 dev qmv0"), 0);
  // Nothing should change here, so the test has to wait long enough for a new announcement to have
  // arrived; checking at once would prove nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(watcher.list()[0].addr, SocketAddress::v4({198, 18, 7, 1}, 47801));
  ASSERT_EQ(link.shell(0, "ip addr add 192.168.1.20/24 dev qmv0"), 0);
  EXPECT_TRUE(eventually(
      [&] {
        return watcher.list()[0].addr == SocketAddress::v4({192, 168, 1, 20}, 47801);
      },
      5s));
}

// Sends a response the way another computer's responder might: names compressed, its own
// TTL, and as many services as asked for.
void send_foreign(const NetnsPair& link, int services, std::uint32_t ttl) {
  link.run(0, [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(0xe00000fb);
    for (int i = 0; i < services; ++i) {
      const std::string id = "f" + std::to_string(i);
      // A DNS response header announcing three answers. It is 12 bytes long, so the first name
      // starts at offset 12, where the 0xc0, 12 pointer below leads.
      Bytes p = {0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0};
      auto put = [&](std::initializer_list<int> b) {
        for (int x : b) p.push_back(static_cast<std::uint8_t>(x));
      };
      auto put_text = [&](const std::string& s) {
        p.push_back(static_cast<std::uint8_t>(s.size()));
        p.insert(p.end(), s.begin(), s.end());
      };
      // PTR _quillmere._tcp.local -> <id>.<ptr name>
      put_text("_quillmere");
      put_text("_tcp");
      put_text("local");
      // The leading 0 ends the name. The data length is a length byte, the id and a two-byte
      // pointer: for "f0" that is 1 + 2 + 2 = 5, the id's size plus 3.
      put({0, 0, 12, 0, 1, int(ttl >> 24), int(ttl >> 16 & 255), int(ttl >> 8 & 255),
           int(ttl & 255), 0, int(id.size() + 3)});
      // Offsets are noted before the name is written, for later records to point at. This one is
      // 45, and the host offset stays near 70, so both fit in the pointer's second byte.
      const std::size_t full = p.size();
      put_text(id);
      put({0xc0, 12});
      // SRV <full> -> host "<id>.local"
      put({0xc0, int(full), 0, 33, 0x80, 1, int(ttl >> 24), int(ttl >> 16 & 255),
           int(ttl >> 8 & 255), int(ttl & 255), 0, int(6 + id.size() + 3), 0, 0, 0, 0, 0x1f, 0x40});
      const std::size_t host = p.size();
      put_text(id);
      // Offset 28: the 12-byte header, 11 bytes for "_quillmere" with its length byte and 5 for
      // "_tcp".
      put({0xc0, 12 + 11 + 5});  // "local" of the first name
      // A <host> 10.231.22.<n>
      put({0xc0, int(host), 0, 1, 0x80, 1, int(ttl >> 24), int(ttl >> 16 & 255),
           int(ttl >> 8 & 255), int(ttl & 255), 0, 4, 10, 231, 22, 50 + (i % 200)});
      (void)sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
  });
}

TEST(DiscoveryLink, ForeignAnswersExpireWithoutAGoodbyeAndAFloodStaysCapped) {
  NetnsPair link("10.231.22");
  if (!link.ready()) GTEST_SKIP() << link.why();
  Watcher watcher(link);
  // The foreign packet is sent once and not repeated, so the browser gets time to be listening
  // first.
  std::this_thread::sleep_for(300ms);
  send_foreign(link, 1, 2);
  ASSERT_TRUE(eventually([&] { return watcher.list().size() == 1; }, 3s));
  const Nearby found = watcher.list()[0];
  EXPECT_EQ(found.addr, SocketAddress::v4({10, 231, 22, 50}, 8000));
  EXPECT_EQ(found.machine_id, "");  // no TXT: empty texts
  // No goodbye is sent, so only the TTL of 2 s can remove the entry.
  EXPECT_TRUE(eventually([&] { return watcher.list().empty(); }, 5s));

  // The TTL of 120 s outlasts the test, so expiry can't be what keeps the list short.
  send_foreign(link, 600, 120);
  // Shows that the flood did arrive; an empty list would also pass the limit check below.
  ASSERT_TRUE(eventually([&] { return watcher.list().size() >= 10; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(watcher.list().size(), mdns::kServiceLimit);
}

}  // namespace
}  // namespace qm::discovery

namespace qm::agent {
namespace {

using namespace std::chrono_literals;

TEST(DiscoveryLink, AnAgentAdvertisesWhileSharingAndSharesUndiscoverableWhenItCant) {
  qm::testing::NetnsPair link("10.231.23");
  if (!link.ready()) GTEST_SKIP() << link.why();
  std::unique_ptr<discovery::Browser> browser;
  link.run(1, [&] { browser = discovery::Browser::start([] {}).value(); });

  qm::testing::AgentSetup setup;
  std::shared_ptr<Agent> agent;
  link.run(0, [&] {
    Options options = setup.options();
    // Listens on every address of side 0, so that side 1 can reach the agent over the link.
    options.ip = "0.0.0.0";
    options.advertise = true;
    agent = setup.start_with(options, setup.services());
  });
  ASSERT_TRUE(qm::testing::eventually([&] { return browser->list().size() == 1; }, 5s));
  EXPECT_EQ(browser->list()[0].machine_id, agent->machine_id());
  EXPECT_EQ(browser->list()[0].addr.port(), agent->port());
  agent->stop();
  EXPECT_TRUE(qm::testing::eventually([&] { return browser->list().empty(); }, 3s));

  // The port held by a program that doesn't share it.
  link.run(0, [&] {
    // No address-reuse option is set on this socket, so a second bind to the port fails. Ports are
    // separate in each namespace, so it has to be opened on side 0, like the agent.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    Options options = setup.options();
    options.advertise = true;
    auto undiscoverable = setup.start_with(options, setup.services());
    // Failing to advertise is reported but isn't fatal: the agent must still be running.
    EXPECT_TRUE(setup.reports.has("not discoverable: binding UDP port 5353"));
    EXPECT_TRUE(undiscoverable->running());
    undiscoverable->stop();
    close(fd);
  });
}

}  // namespace
}  // namespace qm::agent
