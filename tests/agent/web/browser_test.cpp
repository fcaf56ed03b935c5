#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/session/sessions.hpp"
#include "agent/store/certificate_pair.hpp"
#include "agent/web/identity.hpp"
#include "agent/web/server.hpp"
#include "platform/net/socket.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/viewer_message.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/agent/web/browser_client.hpp"

namespace qm::web {
namespace {

using namespace std::chrono_literals;
using testing::Socket;
using testing::Tls;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A demo agent with full sessions and the browser server on loopback.
struct BrowserAgent {
  explicit BrowserAgent(bool door_open = true) {
    session::Sharing sharing = session::sharing_services(true);
    agent::Services services = setup.services();
    services.sessions = std::move(sharing.services.sessions);
    services.write_file = std::move(sharing.services.write_file);
    services.browsers = std::move(sharing.services.browsers);
    agent = setup.start_with(setup.options(true), std::move(services));
    agent->set_open_door(door_open);
    EXPECT_TRUE(agent->set_browsers_allowed(true));
    port = agent->browser_port();
  }
  ~BrowserAgent() { agent->stop(); }
  std::filesystem::path identity_file() { return setup.folder.path() / "browser-tls.json"; }
  std::string origin() { return "https://127.0.0.1:" + std::to_string(port); }

  // A socket admitted with the agent's code (the door open: no knock).
  std::unique_ptr<Socket> admitted() {
    auto socket = std::make_unique<Socket>(port);
    EXPECT_TRUE(socket->open());
    EXPECT_TRUE(socket->text("{\"code\":\"" + agent->code() + "\"}"));
    auto number = socket->read_text();
    auto credential = socket->read_text();
    EXPECT_TRUE(number && number->starts_with("{\"number\":"));
    EXPECT_TRUE(credential && credential->starts_with("{\"credential\":")) << *credential;
    return socket;
  }

  qm::testing::AgentSetup setup;
  std::shared_ptr<agent::Agent> agent;
  std::uint16_t port = 0;
};

std::optional<AgentMessage> agent_message(const Socket::Message& m) {
  auto decoded = AgentMessage::decode(as_bytes(m.data));
  if (!decoded) return std::nullopt;
  return decoded->message;
}

TEST(BrowserIdentity, IsMadeOnceForTheServerNameAndKept) {
  std::string served;
  qm::testing::ScratchFolder folder;
  {
    BrowserAgent first;
    ASSERT_TRUE(std::filesystem::exists(first.identity_file()));
    Tls tls(first.port);
    ASSERT_TRUE(tls.handshake());
    served = tls.certificate();
    auto kept = store::load_certificate_pair(first.identity_file());
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->certificate, served);
    std::ofstream(folder / "cert.pem") << served;
    // A second server from the same folder serves the same certificate.
    ASSERT_TRUE(first.agent->set_browsers_allowed(false));
    ASSERT_TRUE(first.agent->set_browsers_allowed(true));
    Tls again(first.port);
    ASSERT_TRUE(again.handshake());
    EXPECT_EQ(again.certificate(), served);
  }
  const std::string command =
      "openssl x509 -noout -text -in '" + (folder / "cert.pem").string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0) << text;
  EXPECT_NE(text.find("DNS:quillmere.local"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA384"), std::string::npos) << text;
  EXPECT_NE(text.find("P-384"), std::string::npos) << text;
}

TEST(BrowserIdentity, ADamagedFileStopsTheServerAndIsKept) {
  auto made = make_identity();
  ASSERT_TRUE(made);
  auto escape = [](const std::string& pem) {
    std::string out;
    for (char c : pem) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out;
  };
  const std::string cases[] = {
      "[1, 2]",
      "[\"only one\"]",
      "{\"certificate\":\"a\"}",
      "[\"" + escape(made->certificate) + "\",\"" + escape(made->certificate) + "\"]",
      "[\"not a certificate\",\"" + escape(made->private_key) + "\"]",
  };
  for (const std::string& body : cases) {
    qm::testing::AgentSetup setup;
    auto agent = setup.start(true);
    const auto file = setup.folder.path() / "browser-tls.json";
    std::ofstream(file) << body;
    auto listener = net::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    auto served = serve(agent, std::move(*listener), nullptr);
    ASSERT_FALSE(served) << body;
    EXPECT_EQ(served.error().message(), "preparing browser link") << body;
    EXPECT_EQ(read_file(file), body);
    agent->stop();
  }
}

TEST(BrowserRoutes, ServeThePageAndItsFilesAtTheirExactPaths) {
  BrowserAgent b;
  Tls tls(b.port);
  ASSERT_TRUE(tls.handshake());
  auto page = tls.request(testing::http::verb::get, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
  std::set<std::string> names;
  for (const auto& field : *page) names.insert(std::string(field.name_string()));
  EXPECT_EQ(names, (std::set<std::string>{"Content-Type", "Cache-Control", "x-frame-options",
                                          "content-security-policy", "Content-Length"}));
  EXPECT_EQ((*page)["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ((*page)["Cache-Control"], "no-store");
  EXPECT_EQ((*page)["x-frame-options"], "DENY");
  EXPECT_EQ((*page)["content-security-policy"],
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; img-src 'self' blob:; font-src 'self'");
  EXPECT_TRUE(page->body().starts_with("<!doctype html>"));
  EXPECT_EQ(page->body().find("@script"), std::string::npos);

  struct Case {
    testing::http::verb verb;
    std::string target;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {testing::http::verb::get, "/icon.png", 200, "image/png"},
      {testing::http::verb::get, "/sans.ttf", 200, "font/ttf"},
      {testing::http::verb::get, "/serif.ttf", 200, "font/ttf"},
      {testing::http::verb::get, "/index.html", 404, ""},
      {testing::http::verb::get, "/ICON.PNG", 404, ""},
      {testing::http::verb::get, "/?x=1", 404, ""},
      {testing::http::verb::post, "/", 405, ""},
      {testing::http::verb::get, "/ws", 426, ""},
  };
  for (const Case& c : cases) {
    auto response = tls.request(c.verb, c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->result_int(), c.status) << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ((*response)["Content-Type"], c.type) << c.target;
    }
  }
  auto icon = tls.request(testing::http::verb::get, "/icon.png");
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->body().starts_with("\x89PNG"));
}

TEST(BrowserRoutes, PlainHttpGetsNoAnswer) {
  BrowserAgent b;
  auto socket = net::Socket::connect("127.0.0.1", b.port, 5s);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->write_all(as_bytes(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"))));
  std::uint8_t buffer[256];
  auto got = socket->read_some(buffer, net::Clock::now() + 5s);
  if (got && *got > 0) {
    EXPECT_NE(std::string(reinterpret_cast<char*>(buffer), 5), "HTTP/");
  }
}

TEST(BrowserOrigin, OnlyThePagesOwnOriginOrNoneMayOpenTheSocket) {
  BrowserAgent b;
  struct Case {
    std::optional<std::string> origin;
    bool opens;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {b.origin(), true},
      {"https://elsewhere.example", false},
      {"null", false},
      {"http://127.0.0.1:" + std::to_string(b.port), false},
  };
  for (const Case& c : cases) {
    Socket socket(b.port);
    EXPECT_EQ(socket.open(c.origin), c.opens) << c.origin.value_or("(none)");
  }
  Tls tls(b.port);
  ASSERT_TRUE(tls.handshake());
  auto refused = tls.request(testing::http::verb::get, "/ws", "https://elsewhere.example", true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 403);
}

TEST(BrowserAdmission, RepliesToEachKindOfGreeting) {
  BrowserAgent b;
  std::string code = b.agent->code();  // like K7PM-3XQD
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string greeting;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {"{\"code\":\"  " + lower + "  \"}", ""},
      {"{\"code\":\"" + code.substr(0, 4) + code.substr(5, 3) + "\"}",
       "The code has 8 letters and numbers, like K7PM-3XQD"},
      {"{\"code\":\"GGGG-GGGG\"}", "That code isn't right"},
      {"{\"code\":\"" + std::string(code[0] == 'A' ? "B" : "A") + code.substr(1) + "\"}",
       "That code isn't right"},
  };
  for (const Case& c : cases) {
    Socket socket(b.port);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.text(c.greeting));
    auto first = socket.read_text();
    ASSERT_TRUE(first) << c.greeting;
    if (c.error.empty()) {
      EXPECT_TRUE(first->size() == 15 && first->starts_with("{\"number\":\"")) << *first;
      auto second = socket.read_text();
      ASSERT_TRUE(second);
      auto credential = Credential::from_json(second->substr(14, second->size() - 15));
      ASSERT_TRUE(credential) << *second;
      EXPECT_TRUE(b.agent->lookup(credential->id));
      // A credential one byte off is refused, without a number.
      Credential wrong = *credential;
      wrong.key[31] ^= 1;
      const std::pair<Credential, std::string> retries[] = {
          {wrong, "{\"error\":\"Enter the code to pair again\"}"},
          {*credential, "{\"credential\":" + credential->to_json() + "}"}};
      for (const auto& [given, reply] : retries) {
        Socket again(b.port);
        ASSERT_TRUE(again.open());
        ASSERT_TRUE(again.text("{\"credential\":" + given.to_json() + "}"));
        EXPECT_EQ(again.read_text(), reply);
      }
    } else {
      EXPECT_EQ(*first, "{\"error\":\"" + c.error + "\"}") << c.greeting;
      EXPECT_FALSE(socket.read());
    }
  }
}

TEST(BrowserAdmission, AKnockCarriesTheNumberTheBrowserShows) {
  BrowserAgent b(false);
  Socket socket(b.port);
  ASSERT_TRUE(socket.open());
  ASSERT_TRUE(socket.text("{\"code\":\"" + b.agent->code() + "\"}"));
  auto number = socket.read_text();
  ASSERT_TRUE(number);
  const std::string digits = number->substr(11, 2);
  const std::uint64_t id = qm::testing::wait_for_knock(*b.agent);
  EXPECT_EQ(b.agent->knocking()->name, "A browser");
  EXPECT_FALSE(
      b.agent->answer_knock(id, agent::KnockAnswer::Control, digits == "00" ? "01" : "00"));
  EXPECT_TRUE(b.agent->answer_knock(id, agent::KnockAnswer::Control, digits));
  auto credential = socket.read_text();
  ASSERT_TRUE(credential);
  EXPECT_TRUE(credential->starts_with("{\"credential\":"));
}

TEST(BrowserGreeting, IsTheFirstMessageOfAnyKindUpTo4096Bytes) {
  BrowserAgent b;
  // Padded with spaces inside the text: still a code after normalizing, 4096 bytes in all.
  auto padded = [&](std::size_t size) {
    std::string head = "{\"code\":\"" + b.agent->code();
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
  };
  {
    Socket socket(b.port);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.binary(padded(4096)));
    auto reply = socket.read_text();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("{\"number\":"));
  }
  {
    Socket socket(b.port);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.text(padded(4097)));
    EXPECT_FALSE(socket.read());
  }
}

TEST(BrowserPlaces, SixteenSocketsAtOnceAndTheNextWhenOneEnds) {
  BrowserAgent b;
  std::vector<std::unique_ptr<Socket>> open;
  for (unsigned i = 0; i < kPlaces; ++i) {
    open.push_back(std::make_unique<Socket>(b.port));
    ASSERT_TRUE(open.back()->open()) << i;
  }
  {
    Socket extra(b.port, 5s);
    ASSERT_TRUE(extra.open());
    EXPECT_TRUE(extra.text("{\"code\":\"" + b.agent->code() + "\"}"));
    EXPECT_FALSE(extra.read());
  }
  // One ends (its greeting refused): the next is served.
  ASSERT_TRUE(open.front()->text("{}"));
  EXPECT_TRUE(open.front()->read_text());
  EXPECT_FALSE(open.front()->read());
  ASSERT_TRUE(qm::testing::eventually([&] {
    Socket next(b.port, 5s);
    return next.open() && next.text("{\"code\":\"" + b.agent->code() + "\"}") &&
           next.read_text().has_value();
  }));
}

TEST(BrowserSession, FramesFlowAndABadMessageEndsIt) {
  BrowserAgent b;
  auto socket = b.admitted();
  auto first = socket->read();
  ASSERT_TRUE(first && !first->text);
  auto hello = agent_message(*first);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(std::holds_alternative<AgentMessage::Hello>(hello->value));
  std::optional<FrameHeader> frame;
  while (!frame) {
    auto m = socket->read();
    ASSERT_TRUE(m);
    auto message = agent_message(*m);
    ASSERT_TRUE(message);
    if (auto* f = std::get_if<AgentMessage::Frame>(&message->value)) frame = f->header;
  }
  EXPECT_EQ(frame->seq, 1u);
  // Binary messages change nothing; acknowledgements bring the next frames.
  ASSERT_TRUE(socket->binary("whatever"));
  ASSERT_TRUE(socket->text("{\"Ack\":{\"seq\":1}}"));
  ASSERT_TRUE(socket->text("{\"Input\":{\"Key\":{\"code\":\"A\",\"pressed\":true}}}"));
  EXPECT_TRUE(qm::testing::eventually([&] { return !b.agent->demo_inputs().empty(); }));
  ASSERT_TRUE(socket->text("not a viewer message"));
  while (socket->read()) {
  }
  EXPECT_TRUE(qm::testing::eventually([&] { return b.agent->watching().empty(); }));
}

TEST(BrowserTimeouts, AnIdleConnectionClosesAfter15SecondsAnUpgradedOneStays) {
  BrowserAgent b;
  Tls idle(b.port, 30s);
  ASSERT_TRUE(idle.handshake());
  auto socket = b.admitted();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 13s);
  EXPECT_LT(waited, 25s);
  // Frames still come to the upgraded socket (reading them acknowledges nothing, so one
  // window's worth is waiting).
  EXPECT_TRUE(socket->read());
}

TEST(BrowserServer, StopsAtOnceAndFreesItsListener) {
  BrowserAgent b;
  auto socket = b.admitted();
  // Off: the open socket is closed at once; on again: served at once on the same port.
  ASSERT_TRUE(b.agent->set_browsers_allowed(false));
  while (socket->read()) {
  }
  ASSERT_TRUE(b.agent->set_browsers_allowed(true));
  b.admitted();
  // Stopped: a new agent binds both ports at once.
  const std::uint16_t viewer_port = b.agent->port();
  b.agent->stop();
  auto options = b.setup.options(true);
  options.port = viewer_port;
  auto again = agent::Agent::start(options, b.setup.services());
  ASSERT_TRUE(again) << again.error().text();
  (*again)->stop();
}

// A browser that sends file messages and never reads: its replies fill the socket, and the
// server must go on serving everyone else; it is dropped once a write has waited too long.
TEST(BrowserSession, ABrowserThatNeverReadsStallsNobodyElse) {
  BrowserAgent b;
  auto stuck = b.admitted();
  const std::string piece(40000, 'A');
  for (int i = 0; i < 400; ++i) {
    if (!stuck->text("{\"FetchCopied\":null}")) break;
    if (!stuck->text("{\"File\":{\"id\":" + std::to_string(i + 1) +
                     ",\"name\":\"a.bin\",\"size\":999999,\"offset\":0,\"data\":\"" + piece +
                     "\"}}")) {
      break;
    }
  }
  auto start = std::chrono::steady_clock::now();
  auto other = b.admitted();
  EXPECT_TRUE(other->read());
  Tls page(b.port);
  ASSERT_TRUE(page.handshake());
  auto got = page.request(testing::http::verb::get, "/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result_int(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

}  // namespace
}  // namespace qm::web
