/*
 * Builds, changes and tears down the state behind the viewer window. Building goes from the folder
 * through the saved list, demo agents, links and sign-in to the scene and sharing; an error passed
 * up ends it, while trouble with browsing, the sign-in or sharing gives only a report or a notice.
 * A computer gets its link in connect_machine and is known by its position in machines, so
 * removing one must also correct the focus and the split. Saving gathers the record from the
 * members again.
 */
#include "viewer/app/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "agent/discovery/discovery.hpp"
#include "agent/names.hpp"
#include "agent/store/sealed.hpp"
#include "client/connection/pair.hpp"
#include "viewer/app/scenes.hpp"
#include "viewer/look/reduce_motion.hpp"

namespace qm::viewer {
namespace {

struct DemoRow {
  const char* name;
  const char* os;
};
constexpr std::array<DemoRow, 4> kDemoRows{{{"Office MacBook", "macos"},
                                            {"Windows PC", "windows"},
                                            {"Mac mini", "macos"},
                                            {"Build server", "linux"}}};

constexpr const char* kKeysGone =
    "The key to your saved computers was gone from this computer's key store, so you'll have "
    "to pair them again.";

SocketAddress loopback(std::uint16_t port) {
  return SocketAddress::v4({127, 0, 0, 1}, port);
}

}  // namespace

Demo::~Demo() {
  // The agents stop before the folder they keep their state in goes.
  for (auto& agent : agents) agent->stop();
  // Members are destroyed in reverse order of declaration, which would take the folder before the
  // agents, so they are let go here.
  agents.clear();
}

ViewerApp::~ViewerApp() {
  // Sharing and the demo computers stop first, so their sessions end as the agent's own
  // choice rather than as viewers vanishing mid-write; then the connections go.
  if (agent) agent->stop();
  agent.reset();
  if (demo) {
    for (auto& demo_agent : demo->agents) demo_agent->stop();
  }
  machines.clear();
  browser.reset();
  demo.reset();
}

Result<std::unique_ptr<ViewerApp>> ViewerApp::create(StartOptions options, window::Handle context,
                                                     AppServices services) {
  std::unique_ptr<ViewerApp> app(new ViewerApp(complete(std::move(services))));
  app->context = std::move(context);
  // When a step fails, app is destroyed on return, and its destructor stops whatever had already
  // started.
  QM_TRY(app->build(std::move(options)));
  return app;
}

Result<void> ViewerApp::build(StartOptions options) {
  QM_TRY(check_scene(options.show, options.demo.has_value()));
  // 1. The settings folder.
  if (options.demo) {
    demo.emplace();
    QM_TRY_ASSIGN(demo->folder, TempFolder::make());
    folder = demo->folder->path() / "app";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Error(folder.string(), Error(error.message()));
  } else {
    auto data = folders::application_data(services_.environment);
    if (!data) return fail("no settings folder");
    folder = *data / "Quillmere";
  }

  // 2. The saved computers; a file that can't be read stops the start and stays as it is.
  QM_TRY_ASSIGN(std::optional<Saved> loaded, load_machines(folder));
  Saved saved = loaded ? std::move(*loaded) : Saved{};
  // Counted before the list is moved out and demo computers are added, because the setup step
  // below asks only about computers that came from the file.
  const std::size_t held = saved.machines.size();

  // 3. The demo computers.
  std::vector<SavedMachine> saved_machines = std::move(saved.machines);
  if (options.demo && *options.demo > 0) {
    for (std::uint64_t i = 0; i < *options.demo; ++i) {
      // The rows repeat when more computers are asked for: the fifth (i = 4) is named "Office
      // MacBook" again but keeps its state in its own folder, "4".
      const DemoRow& row = kDemoRows[i % kDemoRows.size()];
      agent::Options agent_options;
      agent_options.folder = demo->folder->path() / std::to_string(i);
      agent_options.name = row.name;
      agent_options.os = row.os;
      agent_options.ip = "127.0.0.1";
      // Port 0 lets the system pick a free port, so several agents can share the loopback address;
      // the real port is read back below.
      agent_options.port = 0;
      agent_options.advertise = false;
      agent_options.demo = true;
      QM_TRY_ASSIGN(
          std::shared_ptr<agent::Agent> demo_agent,
          agent::Agent::start(std::move(agent_options), services_.sharing(true).services));
      // Stored before pairing, so that a failed pairing still leaves the agent where the
      // destructors stop it.
      demo->agents.push_back(demo_agent);
      const SocketAddress at = loopback(demo_agent->port());
      QM_TRY_ASSIGN(connection::PairResult paired,
                    connection::pair(connection::PairTarget{connection::PairTarget::Address{at}},
                                     demo_agent->code(), "Demo", [](const std::string&) {}));
      SavedMachine machine;
      machine.name = paired.hello.machine_name;
      machine.os = paired.hello.os;
      machine.addr = at;
      machine.credential = paired.credential;
      saved_machines.push_back(std::move(machine));
    }
  }

  // 4. Nearby computers: none in demo mode, so no browsing starts there.
  if (!options.demo) {
    if (auto started = services_.browser(context); !started) {
      services_.report("discovery unavailable: " + started.error().text());
    } else {
      browser = std::move(*started);
    }
  }

  // 5. A connection for every saved computer.
  for (SavedMachine& machine : saved_machines) machines.push_back(connect_machine(machine));

  // 6 to 10.
  setup = options.demo || held > 0 ? Setup::Done : saved.setup;
  if (options.keys_renewed) notice = kKeysGone;
  screen_granted = services_.screen_granted();
  accessibility_granted = services_.control_granted();
  permissions_read_at = Clock::now();
  // The intro is left out only for a background start that did not ask for it; background with
  // options.intro set still shows it.
  if (!(options.background && !options.intro)) {
    intro = IntroState{std::nullopt, std::nullopt, options.intro,
                       services_.probe_motion ? look::start_reduce_motion_probe()
                                              : std::make_shared<std::atomic<bool>>(false)};
  }
  background = options.background;
  if (options.screenshot) screenshot = std::pair{*options.screenshot, Clock::now()};

  // 11. Colours for the computers that have none.
  std::vector<std::optional<std::uint64_t>*> colours;
  for (Machine& m : machines) colours.push_back(&m.saved.color);
  // The pointers lead into the elements of machines, so they hold only while that vector neither
  // grows nor shrinks.
  give_colours(std::move(colours));

  // 12. The saved sign-in.
  auto account = store::load_sealed<account::Session>(folder / ACCOUNT_FILE, account::read_session);
  if (!account) {
    notice = "Couldn't read your sign-in. " + account.error().text();
  } else if (*account) {
    finish_sign_in(accounts, std::move(**account), context);
  }

  // 13. The scene asked for.
  show = options.show;
  if (show) QM_TRY(apply_scene(*show));

  // 14. Sharing, when it was on and no scene has already started it.
  if (saved.sharing && !agent) set_sharing(true);
  return {};
}

Machine ViewerApp::connect_machine(SavedMachine saved) {
  Machine machine;
  machine.link = services_.connect(saved, context);
  machine.saved = std::move(saved);
  // The number is not reused after a removal, so a new computer cannot take over the texture name
  // of an earlier one.
  machine.screen_name = "screen " + std::to_string(next_screen_++);
  return machine;
}

void ViewerApp::set_sharing(bool on) {
  // Switching on while already on is a restart: the old agent is stopped before a new one starts
  // with the same folder and, outside demo mode, the same port.
  if (std::shared_ptr<agent::Agent> old = std::exchange(agent, nullptr)) old->stop();
  sharing = on;
  if (on) {
    const bool in_demo = demo.has_value();
    agent::Options options;
    options.folder = folder;
    options.name = discovery::computer_name();
    options.os = "linux";
    options.ip = in_demo ? "127.0.0.1" : "0.0.0.0";
    options.port = in_demo ? 0 : services_.sharing_port;
    options.advertise = !in_demo;
    options.demo = in_demo;
    auto started = agent::Agent::start(std::move(options), services_.sharing(in_demo).services);
    if (!started) {
      // The save at the end stores this too, so after a failed start sharing stays off at the next
      // launch.
      sharing = false;
      notice = "Couldn't start sharing. " + started.error().text();
    } else {
      agent = std::move(*started);
      // The callback holds its own copy of the window handle rather than this, so it does not
      // reach into the ViewerApp.
      agent->on_change([window = context] { window.request_repaint(); });
    }
  }
  save_machines();
}

void ViewerApp::save_machines() {
  std::vector<std::optional<std::uint64_t>*> colours;
  for (Machine& m : machines) colours.push_back(&m.saved.color);
  give_colours(std::move(colours));
  Saved saved;
  saved.sharing = sharing;
  saved.setup = setup;
  for (const Machine& m : machines) saved.machines.push_back(m.saved);
  // Qualified because the member function of the same name hides the free one that writes the
  // file.
  if (auto written = viewer::save_machines(folder, saved); !written) {
    notice = "Couldn't save settings: " + written.error().text();
  }
}

void ViewerApp::add_machine(SavedMachine machine) {
  machines.push_back(connect_machine(std::move(machine)));
  save_machines();
}

// Does not save; the caller does, as merge_synced does once after several removals.
void ViewerApp::remove_machine(std::size_t index) {
  QM_ASSERT(index < machines.size());
  if (focused == index) {
    // Must come before focused is reset, since the releases go to the focused computer.
    release_held_input();
    split.reset();
    focused.reset();
    focus_hint_until.reset();
  }
  // No flight back to a card that is going away, or to one that moves up.
  focus_change.reset();
  split.reset();
  if (machines[index].screen && screens_) screens_->drop(*machines[index].screen);
  machines.erase(machines.begin() + static_cast<std::ptrdiff_t>(index));
  // Later computers move up one place: with 3 focused, removing 1 leaves the same computer at 2.
  if (focused && *focused > index) --*focused;
}

void ViewerApp::mark_waking(std::size_t index, Clock::time_point now) {
  QM_ASSERT(index < machines.size());
  Machine& m = machines[index];
  connection::Status status;
  {
    std::scoped_lock lock(m.link->guarded().mutex);
    status = m.link->guarded().shared.status;
  }
  if (status == connection::Status::NotConnected && !m.saved.wake.empty()) {
    // The second time is now, so the first wake request is due at once; the first is the deadline,
    // kWakeFor later.
    m.waking = std::pair{now + kWakeFor, now};
  }
}

std::vector<Nearby> ViewerApp::nearby_unpaired() {
  if (!browser) return {};
  std::optional<std::string> own;
  // This computer's own id is looked up only while it shares, through the running agent.
  if (sharing && agent) own = agent->machine_id();
  std::vector<Nearby> out;
  for (Nearby& n : browser->list()) {
    if (own && n.id == *own) continue;
    const bool saved = std::any_of(machines.begin(), machines.end(), [&](const Machine& m) {
      return m.saved.machine_id && *m.saved.machine_id == n.id;
    });
    if (!saved) out.push_back(std::move(n));
  }
  return out;
}

// Also called when the account reports SignedOut; with the file deleted, the next start finds no
// sign-in to resume. The result of the deletion is ignored, so a file that is already gone does no
// harm.
void ViewerApp::forget_account() {
  accounts.account.reset();
  accounts.synced_entries.clear();
  accounts.acted_removals.clear();
  ::unlink((folder / ACCOUNT_FILE).c_str());
}

std::vector<std::string> ViewerApp::latency_lines() {
  std::vector<std::string> lines;
  if (!demo) return lines;
  for (std::size_t i = 0; i < demo->agents.size(); ++i) {
    std::vector<agent::Duration> samples = demo->agents[i]->latencies();
    if (samples.empty()) continue;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    const auto ns = [](agent::Duration d) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    };
    // Both picks are indexes into the sorted samples and stay below n: 20 samples give index 10
    // for the median and 19 for p95, and a single sample gives 0 for both.
    lines.push_back(demo->agents[i]->options().name + ": " + std::to_string(n) +
                    " updates, capture-to-shown median " + format_duration(ns(samples[n / 2])) +
                    ", p95 " + format_duration(ns(samples[n * 95 / 100])));
  }
  return lines;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::uint64_t total =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count()));
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  constexpr std::array<Unit, 4> kUnits{
      {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xc2\xb5s"}, {1, "ns"}}};
  for (const Unit& unit : kUnits) {
    // The nanosecond unit takes whatever is left, including 0, which gives "0ns".
    if (total < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(total / unit.size);
    std::uint64_t rest = total % unit.size;
    if (rest != 0) {
      std::string digits = std::to_string(rest);
      // The remainder is padded to the unit's number of decimals before trailing zeros go. For
      // 12'040'000 ns the unit is ms and the rest 40000 becomes "040000", then "04", giving
      // "12.04ms"; without the padding it would read "12.4ms".
      digits.insert(0, std::to_string(unit.size).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + unit.name;
  }
  return "0ns";
}

}  // namespace qm::viewer
