/*
 * Builds and ends a viewer's session, runs its threads and reports its state. create() starts one
 * worker that takes jobs from job_channel_ in order, and run_task() adds a thread for each slow
 * request. These threads share single objects with the session through shared pointers and never
 * hold the session itself, which lets the destructor join them all. state() gathers what the
 * viewer is told, and also sets the area that the worker's input is aimed at.
 */
#include "agent/session/session.hpp"

#include <cstdio>
#include <utility>

namespace qm::session {

namespace {

using Clock = std::chrono::steady_clock;

// The worker: carries out the viewer's input events and clipboard texts in order, while the
// viewer may control this computer. It holds no reference to the session, so the session's
// end closes its channel and it ends after the job at hand.
void session_worker(std::shared_ptr<Channel<Job>> jobs, std::shared_ptr<Host> host,
                    std::string viewer, std::shared_ptr<Locked<input::Bounds>> input_area,
                    std::shared_ptr<Locked<std::optional<std::string>>> given_text,
                    std::shared_ptr<std::atomic<std::uint64_t>> inputs_applied) {
  // Made at the first input event that needs it. If that fails, the next event tries again.
  std::optional<input::Injector> injector;
  while (auto job = jobs->receive()) {
    bool is_input = std::holds_alternative<InputEvent>(job->value);
    // Asked anew for each job, so jobs already waiting when control is withdrawn are dropped.
    bool allowed = !host->knocking() && host->may_control(viewer) &&
                   (host->demo() || host->control_permitted());
    if (!allowed) {
      // Releases whatever it still holds down.
      injector.reset();
    } else if (auto* clip = std::get_if<Job::Clipboard>(&job->value)) {
      // Set before the write, so that whoever sees the new clipboard text can already find it
      // here. It stays set when the write fails.
      given_text->set(clip->text);
      if (auto written = host->clipboard().write(clip->text); !written) {
        std::fprintf(stderr, "clipboard: %s\n", written.error().message().c_str());
      }
    } else if (host->demo()) {
      host->record_demo_input(std::get<InputEvent>(job->value));
    } else {
      if (!injector) {
        auto made = input::Injector::create();
        if (made) {
          injector.emplace(std::move(*made));
        } else {
          std::fprintf(stderr, "%s\n", made.error().message().c_str());
        }
      }
      if (injector) {
        // The area stays locked during the injection, so state() can't move it to another display
        // halfway through an event.
        auto injected = input_area->with([&](const input::Bounds& area) {
          return injector->inject(std::get<InputEvent>(job->value), area);
        });
        if (!injected) std::fprintf(stderr, "input: %s\n", injected.error().message().c_str());
      }
    }
    // Counts refused and failed events too: the number says how many input jobs are done with, not
    // how many had an effect.
    if (is_input) inputs_applied->fetch_add(1);
  }
}

}  // namespace

ViewerSession::ViewerSession(std::shared_ptr<Host> host, std::string viewer)
    : host_(std::move(host)),
      viewer_(std::move(viewer)),
      job_channel_(std::make_shared<Channel<Job>>(kMaxJobs)),
      input_area_(std::make_shared<Locked<input::Bounds>>(input::Bounds{0, 0, 1, 1})),
      given_text_(std::make_shared<Locked<std::optional<std::string>>>()),
      inputs_applied_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      outbox_(std::make_shared<Locked<std::vector<AgentMessage>>>()) {}

std::shared_ptr<ViewerSession> ViewerSession::create(std::shared_ptr<Host> host,
                                                     std::string viewer) {
  QM_ASSERT(host != nullptr);
  std::shared_ptr<ViewerSession> session(new ViewerSession(std::move(host), std::move(viewer)));
  // Started only after construction, when all the shared objects it copies exist.
  session->worker_ =
      std::jthread(session_worker, session->job_channel_, session->host_, session->viewer_,
                   session->input_area_, session->given_text_, session->inputs_applied_);
  return session;
}

ViewerSession::~ViewerSession() {
  // Must come before the join: the worker leaves its loop only when the channel is closed.
  job_channel_->close();
  if (worker_.joinable()) worker_.join();
  // Tasks hold no reference to the session, so none of them is running this.
  auto tasks = tasks_.with([](auto& t) { return std::exchange(t, {}); });
  for (auto& task : tasks) task.thread.join();
}

// Wake and direct-path requests share this one time. Only an accepted try moves it: for a viewer
// with control, tries at 0, 0.6 and 1.2 seconds give yes, no, yes, as the last is measured from 0.
bool ViewerSession::rate_ok() {
  return last_try_.with([&](std::optional<Clock::time_point>& last) {
    auto now = Clock::now();
    bool ok = true;
    if (last) {
      auto limit = host_->may_control(viewer_) ? std::chrono::seconds(1) : std::chrono::seconds(15);
      ok = now - *last > limit;
    }
    if (ok) last = now;
    return ok;
  });
}

void ViewerSession::run_task(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    work();
    done->store(true);
  });
  tasks_.with([&](std::vector<Task>& tasks) {
    // Finished tasks are joined here, so that a long session keeps no dead threads.
    std::erase_if(tasks, [](Task& t) {
      // The flag is set as the thread's last act, so the join below hardly waits; a task still
      // running stays in the list.
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    tasks.push_back(Task{std::move(thread), std::move(done)});
  });
}

AgentState ViewerSession::state() {
  bool control = host_->may_control(viewer_);
  bool demo = host_->demo();
  AgentState state;
  std::vector<capture::Screen> screens;
  if (demo) {
    screens = capture::demo_displays();
  } else {
    if (!host_->screen_allowed()) {
      state.problem = "Allow Screen Recording for Quillmere on that computer";
    } else if (control && !host_->control_permitted()) {
      state.problem =
          "To use its keyboard and mouse, allow Accessibility for Quillmere on that "
          "computer";
    }
    auto listed = host_->displays();
    if (listed) screens = std::move(*listed);
  }
  // If the viewer chose no display, or one that is gone, the first screen is used. With no screens
  // at all the input area keeps its last value.
  auto shown = view_.with([](const View& v) { return v.display; });
  if (!screens.empty()) {
    const capture::Screen* pick = &screens.front();
    for (const auto& s : screens) {
      if (shown && s.id == *shown) pick = &s;
    }
    input_area_->set(input::Bounds{pick->x, pick->y, static_cast<std::int32_t>(pick->width),
                                   static_cast<std::int32_t>(pick->height)});
  }
  state.control_allowed = control && (demo || host_->control_permitted());
  for (const auto& s : screens) state.displays.push_back(Display{s.id, s.name});
  state.machine_id = host_->machine_id();
  state.relay_id = host_->relay_id();
  if (!demo) state.wake = host_->wake_addresses();
  state.can_wake = !demo && control;
  state.can_hear = control;
  state.can_share_files = control;
  state.can_meet = host_->outside_allowed();
  if (control) state.strain = host_->strain();
  state.can_pulse = true;
  return state;
}

}  // namespace qm::session
