#pragma once

// A viewer's state for the benchmarks: saved computers whose connections are stand-ins that
// say they are connected and drop what is sent.

#include <memory>
#include <string>
#include <vector>

#include "viewer/app/app.hpp"

namespace qm::bench {

class BenchLink final : public viewer::Link {
 public:
  BenchLink() : guarded_(connection::Services{}, connection::Timings{}) {
    guarded_.shared.status = connection::Status::Connected;
  }
  connection::Guarded& guarded() override { return guarded_; }
  void send(ViewerMessage) override {}
  Result<void> send_file(const std::filesystem::path&) override { return {}; }

 private:
  connection::Guarded guarded_;
};

// A demo-mode state (a throw-away folder) with `computers` saved computers.
inline std::unique_ptr<viewer::ViewerApp> bench_app(std::size_t computers,
                                                    std::vector<BenchLink*>& links) {
  viewer::AppServices s;
  s.connect = [&links](const viewer::SavedMachine&, window::Handle) {
    auto link = std::make_unique<BenchLink>();
    links.push_back(link.get());
    return std::unique_ptr<viewer::Link>(std::move(link));
  };
  s.sharing = [](bool) { return session::Sharing{}; };
  s.screen_granted = [] { return true; };
  s.control_granted = [] { return true; };
  s.probe_motion = false;
  viewer::StartOptions options;
  options.demo = 0;
  auto app = viewer::ViewerApp::create(std::move(options), window::Handle(), s);
  if (!app) return nullptr;
  for (std::size_t i = 0; i < computers; ++i) {
    viewer::SavedMachine m;
    m.name = "computer " + std::to_string(i);
    (*app)->add_machine(m);
  }
  return std::move(*app);
}

}  // namespace qm::bench
