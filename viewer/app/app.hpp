#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "platform/window/window.hpp"
#include "protocol/viewer_message.hpp"
#include "viewer/accounts.hpp"
#include "viewer/app/seams.hpp"
#include "viewer/app/temp_folder.hpp"
#include "viewer/desk_text.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"
#include "viewer/keys.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/pages/account_view.hpp"
#include "viewer/pages/intro_model.hpp"
#include "viewer/pages/knock_dialog.hpp"
#include "viewer/pages/pair_dialog.hpp"
#include "viewer/pages/setup_steps.hpp"
#include "viewer/startup/options.hpp"
#include "viewer/startup/saved.hpp"
#include "viewer/window_logic.hpp"

namespace qm::viewer {

using Clock = std::chrono::steady_clock;

// The page shown.
enum class Tab { Desk, Share, Account, Help };

// Two computers side by side.
struct Split {
  std::size_t left = 0;
  std::size_t right = 0;
  float ratio = 0.5f;  // the share of the width given to the left computer
};

// The view request last sent on a connection.
struct LastView {
  std::uint32_t max_width = 0;
  bool active = false;
  std::optional<std::uint32_t> display;
  bool operator==(const LastView&) const = default;
};

// One saved computer at run time.
struct Machine {
  SavedMachine saved;
  std::unique_ptr<Link> link;
  std::string screen_name;  // the name of its picture in the window's textures
  std::optional<window::Texture> screen;
  std::optional<std::string> last_clipboard;
  std::optional<std::uint32_t> display;
  std::optional<LastView> last_view;
  // (deadline, next wake time) while the viewer tries to wake it.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> waking;
  // An address the local network announced for it, dialled but not yet proven by a session.
  std::optional<SocketAddress> candidate;
  // What the user did about its current memory warning.
  StrainChoice strain_choice;
  // Where its card stood on the computers page, and its picture on the desk, when last drawn.
  draw::Rect card_rect;
  draw::Rect picture_rect;
};

// The last change of focus, for the picture's flight between its card and the desk.
struct FocusChange {
  Clock::time_point at;
  std::size_t index = 0;
  bool zoom_in = false;
};

// The demo computers' agents and the throw-away folder they and the settings live in.
struct Demo {
  std::vector<std::shared_ptr<agent::Agent>> agents;  // dropped before the folder
  std::unique_ptr<TempFolder> folder;

  Demo() = default;
  Demo(Demo&&) = default;
  Demo& operator=(Demo&&) = default;
  ~Demo();
};

inline constexpr const char* ACCOUNT_FILE = "account.json";
inline constexpr std::uint32_t kNotShownWidth = 960;
inline constexpr std::uint32_t kWidthStep = 160;
inline constexpr std::chrono::seconds kWakeFor{40};
inline constexpr std::chrono::seconds kWakeEvery{3};
inline constexpr std::chrono::seconds kScreenshotWait{3};

// What one frame gives the pump.
struct FrameFacts {
  double content_width = 0;     // points
  double pixels_per_point = 1;  // the window's scale
  Clock::time_point now = Clock::now();
};

// The one record behind the window; used on the window thread only.
class ViewerApp final : public window::App {
 public:
  // Builds the state: the settings folder (a throw-away one in demo mode), machines.json,
  // the demo computers, the connections and, when it was on, sharing.
  static Result<std::unique_ptr<ViewerApp>> create(StartOptions options, window::Handle context,
                                                   AppServices services = {});
  ~ViewerApp() override;
  ViewerApp(const ViewerApp&) = delete;
  ViewerApp& operator=(const ViewerApp&) = delete;

  void update(window::Frame& frame) override { logic(frame); }
  void draw(window::Frame& frame) override { ui(frame); }
  // The work of a frame that draws nothing: permissions, capture, knocks, arrived files and
  // closing while shared.
  void logic(window::Frame& frame);
  // The frame itself: the window's shortcuts, the pump, then the desk or the pages.
  void ui(window::Frame& frame);
  // The fonts the window installed; without them nothing is drawn.
  void use_fonts(const look::Fonts& fonts) { fonts_ = &fonts; }

  // ---- What the desk shows ----
  // Shows that computer on the desk (an index past the end goes back to the list).
  void focus_machine(std::size_t index, Clock::time_point now = Clock::now());
  void show_side_by_side(std::size_t other, Clock::time_point now = Clock::now());
  void toggle_side_by_side(Clock::time_point now = Clock::now());
  void next_display(Clock::time_point now = Clock::now());
  // ---- Setup ----
  // Moves the first-run setup by what the user did, and saves the step.
  void setup_event(SetupEvent event);

  // ---- The pairing dialog's openings (they come with the dialog) ----
  // The pairing dialog of the "pair", "join" and "elsewhere" scenes.
  void open_scene_dialog(const std::string& scene);
  // The pairing dialog without a target, for "Join a computer".
  void open_join_dialog();
  // Pairs a saved computer again, through the pairing dialog.
  void begin_pair_again(std::size_t index);
  // Back to the list of computers, the picture flying back to its card.
  void back_to_list(Clock::time_point now = Clock::now());
  // One message for each event to the focused computer; dropped when none is focused.
  void send_to_focused(std::vector<InputEvent> events);
  // Releases everything still held on the focused computer.
  void release_held_input();
  // The desk for the focused computer; `shortcut_taken`: the window used this frame's key.
  void desk_view(draw::Ui& ui, const draw::Rect& area, std::size_t index, bool shortcut_taken);

  // The per-frame pump: moves what the connections learnt into the state and tells them what
  // this frame decided (acknowledgements, views, wake requests).
  void tick(Screens& screens, const FrameFacts& facts);

  // Switches this computer's sharing on or off and saves the choice.
  void set_sharing(bool on);
  // Writes machines.json; a failure becomes the notice.
  void save_machines();
  // Appends a computer the viewer just paired with, connects it and saves the list.
  void add_machine(SavedMachine machine);
  void remove_machine(std::size_t index);
  // Starts waking a computer that is not connected and has hardware addresses.
  void mark_waking(std::size_t index, Clock::time_point now = Clock::now());
  // The nearby computers that are neither this one nor saved.
  std::vector<Nearby> nearby_unpaired();
  // Drops the account and what the merge recorded, and deletes the saved sign-in; the saved
  // computers stay.
  void forget_account();
  // A computer paired just now joins the list, in place of the entry it is (see
  // `paired_place`), connected; the list is saved and the desk shown.
  void take_paired(SavedMachine paired, std::optional<std::size_t> replace);
  // Whether the pairing dialog is open.
  bool dialog_open() const { return pair_dialog.has_value(); }
  const AppServices& services() const { return services_; }
  // The account's part of the pump: a completed sign-in, the list sync and its merge, and the
  // pending sign-in dropped once its page is left.
  void account_steps();
  // Brings the synced list and the saved computers into step.
  void merge_synced();

  // The screenshot step of one frame: waits about three seconds after start, then asks the
  // window for a picture of itself.
  void screenshot_step(const window::Handle& handle, Clock::time_point now);
  // The picture arrived (or failed): it is saved, and the window closes.
  void screenshot_taken(const window::ScreenshotTaken& taken, const window::Handle& handle);
  // What the screenshot step prints for the demo computers, one line each.
  std::vector<std::string> latency_lines();

  // The pieces it was built with, for the pages that act through them.

  // ---- State the pages read ----
  std::optional<std::size_t> focused;
  std::optional<Split> split;
  std::filesystem::path folder;
  std::vector<Machine> machines;
  // The knock on screen: when it first showed, the digits typed, a wrong number tried.
  KnockState knock;
  // The pairing dialog, when one is open.
  std::optional<PairDialog> pair_dialog;
  std::optional<std::string> notice;
  std::optional<std::pair<std::string, Clock::time_point>> hint;
  std::optional<std::pair<std::filesystem::path, Clock::time_point>> screenshot;
  std::optional<Demo> demo;
  bool screen_granted = false;
  bool accessibility_granted = false;
  Clock::time_point permissions_read_at;
  std::optional<KnockSeen> knock_seen;
  // Desk input: what is held on the focused computer, the shortcut hint's end and the last
  // change of focus.
  DeskInput desk;
  std::optional<Clock::time_point> focus_hint_until;
  std::optional<FocusChange> focus_change;
  window::Handle context;
  std::shared_ptr<agent::Agent> agent;
  // The account, a pending sign-in and the merge's record.
  Accounts accounts;
  std::unique_ptr<NearbyBrowser> browser;
  bool asked_screen = false;
  bool asked_control = false;
  bool sharing = false;
  bool quitting = false;
  bool background = false;
  Setup setup = Setup::Welcome;
  Tab tab = Tab::Desk;
  std::optional<IntroState> intro;
  std::optional<std::string> show;  // the scene asked for at start
  // The account as the Account tab sees it; made on the tab's first frame when not given.
  std::unique_ptr<AccountSlots> account_slots;

 private:
  explicit ViewerApp(AppServices services) : services_(std::move(services)) {}
  Result<void> build(StartOptions options);
  Result<void> start_demo_computers(std::uint64_t count);
  Machine connect_machine(SavedMachine saved);
  void pump_machine(std::size_t index, const std::vector<Nearby>& nearby, std::uint32_t width,
                    bool& changed, std::optional<std::string>& note, Screens& screens);
  void wake_step(Clock::time_point now);
  Result<void> apply_scene(const std::string& scene);
  Result<void> meet_demo_people(const std::string& scene);
  void desk_shortcuts(window::Frame& frame, bool& shortcut_taken);
  void focus_transition(window::Frame& frame, Clock::time_point now);
  void desk_pane(draw::Ui& ui, std::size_t index, const draw::Rect& pane, bool side_by_side);
  void desk_input(draw::Ui& ui, std::size_t index, bool shortcut_taken);
  void top_bar(draw::Ui& ui, const draw::Rect& window);
  void tab_page(draw::Ui& ui, const draw::Rect& page, float floor);
  float notice_row(draw::Ui& ui, const draw::Rect& window, float top);

  const look::Fonts* fonts_ = nullptr;

  AppServices services_;
  std::unique_ptr<WindowScreens> window_screens_;
  Screens* screens_ = nullptr;                      // where the pictures were last written
  std::optional<std::filesystem::path> capturing_;  // the screenshot being taken
  std::uint64_t next_screen_ = 0;
  std::vector<std::uint8_t> rgba_;  // the strip being converted
};

// The items of a saved computer's menu: "Wake" (only for a computer that is not connected
// and can be woken), "Pair again" and "Remove this computer", which sets `remove` for the
// caller to act on. Choosing one closes the menu.
void machine_menu(draw::Ui& ui, connection::Status status, bool can_wake, ViewerApp& app,
                  std::size_t index, bool& remove);
// The other saved computers by name, to show beside `current`; the one chosen is stored in
// `chosen` and closes the menu.
void computer_picker(draw::Ui& ui, const std::vector<Machine>& machines, std::size_t current,
                     std::optional<std::size_t>& chosen);

// A duration as the latency lines write it: its value in the largest unit that keeps it at
// least 1 (s, ms, µs, ns), with as many decimals as it needs ("12.4ms", "3s").
std::string format_duration(std::chrono::nanoseconds duration);

// The width a computer asks for: a multiple of 160 covering its share of the window, at most
// the window's width; 960 for one not shown.
std::uint32_t view_width(bool shown, double share, std::uint32_t window_width);

// BGRA rows to RGBA with alpha 255, in one pass.
void bgra_to_opaque_rgba(ByteView bgra, std::vector<std::uint8_t>& rgba);

}  // namespace qm::viewer
