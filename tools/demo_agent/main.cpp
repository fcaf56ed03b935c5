// quillmere-demo-agent [--folder DIR] [--name NAME]: the real agent in demo mode (full
// sessions, browsers on, 127.0.0.1) for browser tests and trials by hand. It prints
// "browser PORT" and "code CODE", then "knock NAME" whenever someone waits to be let in, and
// obeys lines on standard input:
//   door open|closed   whether demo newcomers come in without a knock
//   answer N NUMBER    answers the waiting knock (N: 0 refuse, 1 watch, 2 control, 3 always)
//                      with the number the newcomer shows
//   inputs             prints the input events received so far as one JSON array
//   forget             forgets every viewer
//   restart            stops sharing and starts it again on the same ports
//   quit
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "agent/agent.hpp"
#include "agent/session/sessions.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/viewer_message.hpp"
#include "tools/scratch_folder.hpp"

namespace {

using qm::agent::Agent;

struct Demo {
  std::filesystem::path folder;
  std::string name = "Demo computer";
  std::uint16_t port = 0;
  bool door = true;

  qm::Result<std::shared_ptr<Agent>> start() {
    qm::agent::Options options;
    options.folder = folder;
    options.name = name;
    options.ip = "127.0.0.1";
    options.port = port;
    options.advertise = false;
    options.demo = true;
    qm::session::Sharing sharing = qm::session::sharing_services(true);
    qm::agent::Services services = std::move(sharing.services);
    services.warm_up = [] {};
    QM_TRY_ASSIGN(std::shared_ptr<Agent> agent, Agent::start(options, std::move(services)));
    agent->set_open_door(door);
    if (auto on = agent->set_browsers_allowed(true); !on) {
      agent->stop();
      return std::move(on).error();
    }
    std::weak_ptr<Agent> weak = agent;
    agent->on_change([weak, last = std::make_shared<std::uint64_t>(0)] {
      auto a = weak.lock();
      if (!a) return;
      auto knock = a->knocking();
      if (knock && knock->id != *last) {
        *last = knock->id;
        std::printf("knock %s\n", knock->name.c_str());
        std::fflush(stdout);
      }
    });
    return agent;
  }
};

// A viewer port whose neighbour is free too, so a restart finds both again.
qm::Result<std::shared_ptr<Agent>> first_start(Demo& demo) {
  for (int tries = 0;; ++tries) {
    demo.port = 0;
    QM_TRY_ASSIGN(std::shared_ptr<Agent> probe, demo.start());
    const std::uint16_t port = probe->port();
    probe->stop();
    demo.port = port;
    auto agent = demo.start();
    if (agent || tries >= 20) return agent;
  }
}

}  // namespace

void print_inputs(Agent& agent) {
  std::string out;
  qm::json::Writer writer(out);
  writer.begin_array();
  for (const auto& event : agent.demo_inputs()) write_json(writer, event);
  writer.end_array();
  std::printf("%s\n", out.c_str());
}

int main(int argc, char** argv) {
  Demo demo;
  std::optional<qm::testing::ScratchFolder> scratch;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--folder" && i + 1 < argc) {
      demo.folder = argv[++i];
    } else if (arg == "--name" && i + 1 < argc) {
      demo.name = argv[++i];
    } else {
      std::fprintf(stderr, "Error: unknown option %s\n", arg.c_str());
      return 1;
    }
  }
  if (demo.folder.empty()) {
    scratch.emplace();
    demo.folder = scratch->path();
  }
  auto started = first_start(demo);
  if (!started) {
    std::printf("error %s\n", started.error().text().c_str());
    return 1;
  }
  std::shared_ptr<Agent> agent = std::move(*started);
  std::printf("browser %u\ncode %s\n", agent->browser_port(), agent->code().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    if (command == "door") {
      std::string how;
      words >> how;
      demo.door = how == "open";
      agent->set_open_door(demo.door);
    } else if (command == "answer") {
      unsigned answer = 0;
      std::string number;
      words >> answer >> number;
      if (auto knock = agent->knocking()) {
        agent->answer_knock(knock->id, static_cast<qm::agent::KnockAnswer>(answer & 3), number);
      }
    } else if (command == "inputs") {
      print_inputs(*agent);
    } else if (command == "forget") {
      (void)agent->forget_viewers();
    } else if (command == "restart") {
      agent->stop();
      agent.reset();
      auto again = demo.start();
      if (!again) {
        std::printf("error %s\n", again.error().text().c_str());
        return 1;
      }
      agent = std::move(*again);
      std::printf("browser %u\n", agent->browser_port());
    } else {
      std::printf("error unknown command %s\n", command.c_str());
    }
    std::fflush(stdout);
  }
  agent->stop();
  return 0;
}
