/*
 * Plays visiting computers for the demo by running real pairings. Both start functions hand their
 * code and a fixed name to `start_demo`, which calls `demo_pair` on a detached thread.
 */
#include "viewer/pages/pair_demo.hpp"

#include "viewer/detached.hpp"

namespace qm::viewer {

namespace {

void start_demo(const SocketAddress& target, std::string code, std::string name) {
  // The thread gets its own copies, since the caller may have returned before it runs.
  run_detached([target, code = std::move(code), name = std::move(name)] {
    (void)demo_pair(target, code, name);
  });
}

}  // namespace

Result<connection::PairResult> demo_pair(const SocketAddress& target, const std::string& code,
                                         const std::string& viewer_name) {
  return connection::pair(connection::PairTarget{connection::PairTarget::Address{target}}, code,
                          viewer_name, [](const std::string&) {});
}

void start_demo_guest(const SocketAddress& target, std::string code) {
  start_demo(target, std::move(code), kDemoGuestName);
}

void start_demo_newcomer(const SocketAddress& target, std::string code) {
  start_demo(target, std::move(code), kDemoNewcomerName);
}

}  // namespace qm::viewer
