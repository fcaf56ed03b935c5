/*
 * Runs a desktop window on SDL 2, OpenGL 3.3 and Dear ImGui, drawing a frame only when something
 * calls for one. `open` builds the parts in order and `~Impl` takes down whatever was built. `run`
 * then loops: it sleeps until an event or a deadline, turns events into `input`, carries out the
 * queued commands, lets the app update and draw, and presents the result. Handles reach the loop
 * through the shared `HandleState`, whose mutex guards the commands, the deadline and the repaint
 * flag. `need` asks for a frame now, and `owed` counts frames still to follow.
 */
#include "platform/window/window.hpp"

#include <GL/gl.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <cstdio>
#include <cstring>

#include "platform/window/handle_state.hpp"

namespace qm::window {

namespace {

using Clock = std::chrono::steady_clock;

// SDL keeps separate bits for the left and the right key; each KMOD mask covers both, so either
// one sets the bit. Lock keys are dropped.
std::uint16_t modifiers_of(std::uint16_t mod) {
  std::uint16_t out = 0;
  if (mod & KMOD_SHIFT) out |= kShift;
  if (mod & KMOD_CTRL) out |= kCtrl;
  if (mod & KMOD_ALT) out |= kAlt;
  if (mod & KMOD_GUI) out |= kSuper;
  return out;
}

std::optional<PointerButton> button_of(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return PointerButton::Left;
    case SDL_BUTTON_RIGHT:
      return PointerButton::Right;
    case SDL_BUTTON_MIDDLE:
      return PointerButton::Middle;
    case SDL_BUTTON_X1:
      return PointerButton::Back;
    case SDL_BUTTON_X2:
      return PointerButton::Forward;
    default:
      return std::nullopt;
  }
}

// Asks the window manager to move the window with the pointer, as a title bar press does
// (the EWMH _NET_WM_MOVERESIZE message). SDL 2 has no call for it.
void start_drag(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  int x = 0, y = 0;
  SDL_GetGlobalMouseState(&x, &y);
  // The X server grabs the pointer for the window while a button is held; the window manager
  // cannot take the pointer for the move until that grab is released.
  XUngrabPointer(display, CurrentTime);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = info.info.x11.window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = x;
  event.xclient.data.l[1] = y;
  event.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
  event.xclient.data.l[3] = Button1;
  event.xclient.data.l[4] = 1;  // from a normal application
  // Window managers listen on the root window with these two masks, so the message goes there and
  // not to the window itself.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

// The drag-and-drop messages of X (XDND) that tell when a drag enters, moves over and
// leaves the window. SDL 2 reads them too but reports only the drop.
struct DragAtoms {
  Atom enter = None, position = None, leave = None, drop = None, type_list = None, uri_list = None;
};

// Lets through, of the raw X events SDL offers, only the drag messages: every other one
// would wake the loop for nothing. May run on any thread that pushes an event.
int keep_drag_messages(void* atoms, SDL_Event* event) {
  if (event->type != SDL_SYSWMEVENT) return 1;
  const auto* a = static_cast<const DragAtoms*>(atoms);
  const SDL_SysWMmsg* msg = event->syswm.msg;
  if (!msg || msg->subsystem != SDL_SYSWM_X11) return 0;
  const XEvent& x = msg->msg.x11.event;
  if (x.type != ClientMessage) return 0;
  const Atom type = x.xclient.message_type;
  return type == a->enter || type == a->position || type == a->leave || type == a->drop;
}

// Whether the drag that entered offers a list of files: in the message for up to three
// types, else in the source's type list.
bool offers_files(Display* display, const DragAtoms& atoms, const XClientMessageEvent& enter) {
  // Bit 0 of this word says that the source has more than three types. When it is clear, the types
  // stand in words 2 to 4 of the message itself.
  if ((enter.data.l[1] & 1) == 0) {
    for (int i = 2; i <= 4; ++i) {
      if (static_cast<Atom>(enter.data.l[i]) == atoms.uri_list) return true;
    }
    return false;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, static_cast<::Window>(enter.data.l[0]), atoms.type_list, 0, 64,
                         False, XA_ATOM, &type, &format, &count, &left, &data) != Success) {
    return false;
  }
  bool found = false;
  if (data && type == XA_ATOM && format == 32) {
    // Xlib hands out format 32 data as an array of long, which matches the size of Atom even where
    // long has 64 bits.
    const auto* list = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || list[i] == atoms.uri_list;
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

struct Window::Impl {
  Options options;
  SDL_Window* sdl = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  // Set as each layer comes up, so that the destructor undoes only what `open` reached before a
  // failure.
  bool sdl_up = false, platform_up = false, renderer_up = false;
  std::shared_ptr<HandleState> state = std::make_shared<HandleState>();
  std::unique_ptr<Textures> textures;
  // `current` is filled while a frame is drawn; `last` holds the finished one that `shown` gives
  // out.
  Record current, last;
  Input input;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> idle{false};
  Clock::time_point opened = Clock::now();
  Clock::time_point previous_frame = opened;
  std::optional<std::string> screenshot;  // path of a screenshot to take after drawing
  bool capture = false;                   // a picture to hand back after drawing
  std::vector<Event> carried;             // events for the next frame (screenshot results)
  Display* x_display = nullptr;           // the X connection SDL draws through
  DragAtoms drag;
  bool files_over = false;
  bool filter_set = false;
  bool driver_refused = false;  // the last frame's uploads or draw were refused

  ~Impl() {
    if (sdl_up) {
      // No handle may push events from now on.
      std::lock_guard lock(state->mutex);
      state->alive = false;
    }
    // A grab outliving the window would keep the whole keyboard from the desktop.
    if (sdl) SDL_SetWindowKeyboardGrab(sdl, SDL_FALSE);
    // The filter holds a pointer to `drag`, so it has to go before this object does.
    if (filter_set) SDL_SetEventFilter(nullptr, nullptr);
    // Deleting textures and the toolkit's OpenGL objects acts on the current context, so this one
    // is made current first and is deleted only after them.
    if (gl) SDL_GL_MakeCurrent(sdl, gl);
    textures.reset();
    if (renderer_up) ImGui_ImplOpenGL3_Shutdown();
    if (platform_up) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext(imgui);
    if (gl) SDL_GL_DeleteContext(gl);
    if (sdl) SDL_DestroyWindow(sdl);
    if (sdl_up) SDL_Quit();
  }

  void handle_event(const SDL_Event& event, bool& need, int& owed);
  void drag_message(const XClientMessageEvent& message, bool& need);
  void run_command(const Command& command, bool& close, bool& cancel_close);
  Result<Image> read_back() const;
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

Result<std::unique_ptr<Window>> Window::open(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Without this SDL would turn SIGINT and SIGTERM into quit events, which the app could cancel.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (options.background) SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    return Error(std::string("starting SDL video: ") + SDL_GetError());
  }
  impl->sdl_up = true;
  // Without a desktop SDL may settle for a driver that shows nothing (offscreen, dummy): a
  // window nobody can see is a failure to open one.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || (std::strcmp(driver, "x11") != 0 && std::strcmp(driver, "wayland") != 0)) {
    return fail(std::string("no display to show the window on (video driver ") +
                (driver ? driver : "none") + ")");
  }
  // An event type of the window's own, by which `handle_event` tells a wake-up from real input.
  impl->state->wake_type = SDL_RegisterEvents(1);
  if (impl->state->wake_type == static_cast<std::uint32_t>(-1)) return fail("no SDL event left");

  // SDL uses these attributes when it creates the window and the context, so they must be set
  // before both.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  std::uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.background) flags |= SDL_WINDOW_MINIMIZED;
  impl->sdl = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED,
                               SDL_WINDOWPOS_CENTERED, options.width, options.height, flags);
  if (!impl->sdl) return Error(std::string("opening the window: ") + SDL_GetError());
  if (options.min_width > 0 || options.min_height > 0) {
    SDL_SetWindowMinimumSize(impl->sdl, options.min_width, options.min_height);
  }
  impl->gl = SDL_GL_CreateContext(impl->sdl);
  if (!impl->gl) return Error(std::string("making an OpenGL 3.3 context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(impl->sdl, impl->gl);
  SDL_GL_SetSwapInterval(options.vsync ? 1 : 0);

  IMGUI_CHECKVERSION();
  impl->imgui = ImGui::CreateContext();
  ImGui::SetCurrentContext(impl->imgui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the window remembers nothing between runs
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  impl->platform_up = ImGui_ImplSDL2_InitForOpenGL(impl->sdl, impl->gl);
  if (!impl->platform_up) return fail("starting the window toolkit's SDL layer");
  impl->renderer_up = ImGui_ImplOpenGL3_Init("#version 330 core");
  if (!impl->renderer_up) return fail("starting the window toolkit's OpenGL layer");
  impl->textures = std::make_unique<Textures>();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(impl->sdl, &info) && info.subsystem == SDL_SYSWM_X11) {
    Display* display = info.info.x11.display;
    impl->x_display = display;
    impl->drag = {
        XInternAtom(display, "XdndEnter", False),    XInternAtom(display, "XdndPosition", False),
        XInternAtom(display, "XdndLeave", False),    XInternAtom(display, "XdndDrop", False),
        XInternAtom(display, "XdndTypeList", False), XInternAtom(display, "text/uri-list", False)};
    // The filter goes in before raw X events are turned on; the other way round, unrelated ones
    // could slip into the queue.
    SDL_SetEventFilter(keep_drag_messages, &impl->drag);
    impl->filter_set = true;
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  }
  {
    std::lock_guard lock(impl->state->mutex);
    impl->state->alive = true;
  }
  impl->input.focused = (SDL_GetWindowFlags(impl->sdl) & SDL_WINDOW_INPUT_FOCUS) != 0;
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

// The handle shares ownership of the state, so it can outlive the window and still find `alive`
// there, by then false.
Handle Window::handle() const {
  return Handle(impl_->state);
}
Textures& Window::textures() {
  return *impl_->textures;
}
const Record& Window::shown() const {
  return impl_->last;
}
std::uint64_t Window::frames() const {
  return impl_->frames.load();
}
bool Window::idle() const {
  return impl_->idle.load();
}

void Window::Impl::handle_event(const SDL_Event& event, bool& need, int& owed) {
  if (event.type == state->wake_type) {
    // A wake-up brings no input: it leads to a frame only when a repaint was asked for, and it
    // leaves `owed` alone. Commands queued by then are picked up later in the same pass of `run`.
    std::lock_guard lock(state->mutex);
    state->wake_pending = false;
    if (state->repaint) need = true;
    state->repaint = false;
    return;
  }
  if (event.type == SDL_SYSWMEVENT) {
    // Of the raw X events, only client messages get past `keep_drag_messages`, so this member of
    // the union is the valid one.
    drag_message(event.syswm.msg->msg.x11.event.xclient, need);
    return;
  }
  std::optional<KeyEvent> key_event;
  if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
    const auto& key = event.key.keysym;
    key_event = KeyEvent{key.sym, key.scancode, event.type == SDL_KEYDOWN, event.key.repeat != 0,
                         modifiers_of(key.mod)};
    std::shared_ptr<const KeyFilter> filter;
    {
      // The pointer is copied under the lock and the filter called without it. A filter that takes
      // the mutex itself then causes no deadlock, and it stays alive if it is replaced during the
      // call.
      std::lock_guard lock(state->mutex);
      filter = state->key_filter;
    }
    // A key the filter takes reaches neither the toolkit nor `input`, and causes no frame.
    if (filter && (*filter)(*key_event)) return;
  }
  ImGui_ImplSDL2_ProcessEvent(&event);
  need = true;
  owed = 1;  // the toolkit settles hover and release states one frame after input
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const auto& key = event.key.keysym;
      const KeyEvent& out = *key_event;
      input.events.push_back(out);
      // Shift is left out of the mask, so Ctrl+Shift+C counts too: modifiers 3 & 14 gives 2, which
      // is kCtrl. Ctrl+Alt+C gives 6 and does not count. Repeats of a held key count as well.
      const bool shortcut = out.pressed && (out.modifiers & (kCtrl | kAlt | kSuper)) == kCtrl;
      if (shortcut && key.sym == SDLK_c) input.events.push_back(CopyRequested{});
      if (shortcut && key.sym == SDLK_x) input.events.push_back(CutRequested{});
      if (shortcut && key.sym == SDLK_v) {
        PasteRequested paste;
        if (char* text = SDL_GetClipboardText()) {
          paste.text = text;
          SDL_free(text);
        }
        input.events.push_back(std::move(paste));
      }
      break;
    }
    case SDL_TEXTINPUT:
      input.events.push_back(TextTyped{event.text.text});
      break;
    case SDL_MOUSEMOTION: {
      const float x = static_cast<float>(event.motion.x), y = static_cast<float>(event.motion.y);
      input.events.push_back(PointerMoved{x, y});
      input.pointer = std::pair{x, y};
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (auto button = button_of(event.button.button)) {
        // SDL's mouse button events carry no modifiers, so the keyboard's state at this moment is
        // used.
        input.events.push_back(PointerPressed{
            *button, event.type == SDL_MOUSEBUTTONDOWN, static_cast<float>(event.button.x),
            static_cast<float>(event.button.y), modifiers_of(SDL_GetModState())});
      }
      break;
    case SDL_MOUSEWHEEL: {
      // With the direction flipped SDL reports the values reversed. A wheel turned away then
      // arrives as -1, and -1 * -1 gives the positive y that `Wheel` promises.
      const float sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.f : 1.f;
      input.events.push_back(Wheel{sign * event.wheel.preciseX, sign * event.wheel.preciseY,
                                   WheelUnit::Line, modifiers_of(SDL_GetModState())});
      break;
    }
    case SDL_DROPFILE:
      if (event.drop.file) {
        input.dropped_files.emplace_back(event.drop.file);
        SDL_free(event.drop.file);
      }
      break;
    case SDL_DROPTEXT:
      SDL_free(event.drop.file);  // dragged text, not a file: only its copy to free
      break;
    case SDL_QUIT:
      input.close_requested = true;
      break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          input.close_requested = true;
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          input.focused = true;
          // The optional holds the new state: true for gained, false for lost, empty for no
          // change. After several changes before one frame, the last one stays.
          input.focus_changed = true;
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          input.focused = false;
          input.focus_changed = false;
          // Given up for good: SDL would take it again when the focus comes back.
          SDL_SetWindowKeyboardGrab(sdl, SDL_FALSE);
          break;
        case SDL_WINDOWEVENT_LEAVE:
          input.pointer.reset();
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

void Window::Impl::drag_message(const XClientMessageEvent& message, bool& need) {
  // Position messages keep this value, so the stream of them during a drag draws no frames; only a
  // change of `files_over` does.
  bool over = files_over;
  if (message.message_type == drag.enter) {
    over = offers_files(x_display, drag, message);
  } else if (message.message_type == drag.leave || message.message_type == drag.drop) {
    over = false;
  }
  if (over != files_over) need = true;
  files_over = over;
}

// Close and cancel only set flags, which `run` weighs at its own points. Pictures are only noted
// here, as a frame must be drawn before it can be read; a second screenshot path before that frame
// replaces the first.
void Window::Impl::run_command(const Command& command, bool& close, bool& cancel_close) {
  switch (command.kind) {
    case Command::Kind::Minimise:
      SDL_MinimizeWindow(sdl);
      break;
    case Command::Kind::Restore:
      SDL_ShowWindow(sdl);
      SDL_RestoreWindow(sdl);
      break;
    case Command::Kind::Focus:
      SDL_ShowWindow(sdl);
      SDL_RaiseWindow(sdl);
      break;
    case Command::Kind::Attention:
      SDL_FlashWindow(sdl, SDL_FLASH_UNTIL_FOCUSED);
      break;
    case Command::Kind::Close:
      close = true;
      break;
    case Command::Kind::CancelClose:
      cancel_close = true;
      break;
    case Command::Kind::StartDrag:
      start_drag(sdl);
      break;
    case Command::Kind::Fullscreen:
      SDL_SetWindowFullscreen(sdl, command.on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
      break;
    case Command::Kind::Maximise:
      if (command.on)
        SDL_MaximizeWindow(sdl);
      else
        SDL_RestoreWindow(sdl);
      break;
    case Command::Kind::KeyboardGrab:
      // Only a window with the focus may hold the keyboard.
      SDL_SetWindowKeyboardGrab(sdl, command.on && input.focused ? SDL_TRUE : SDL_FALSE);
      break;
    case Command::Kind::Screenshot:
      screenshot = command.path;
      break;
    case Command::Kind::Capture:
      capture = true;
      break;
  }
}

// Copies the frame just drawn out of the back buffer, so it must run after drawing and before the
// buffers are swapped.
Result<Image> Window::Impl::read_back() const {
  int width = 0, height = 0;
  // Measured in pixels: on a high-density display this can exceed the window's size in screen
  // units.
  SDL_GL_GetDrawableSize(sdl, &width, &height);
  if (width <= 0 || height <= 0) return fail("the window has no pixels to read");
  Image image{width, height, {}};
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> flipped(row * height);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
  // `run` collects older errors through `finish_frame` first, so an error found here comes from
  // the read.
  if (glGetError() != GL_NO_ERROR) return fail("the graphics driver could not read the frame");
  image.rgba.resize(row * height);
  for (int y = 0; y < height; ++y) {
    // OpenGL gives the bottom row first. With a height of 3, row 0 is copied from row 2, row 1
    // from row 1 and row 2 from row 0.
    std::memcpy(&image.rgba[row * y], &flipped[row * (height - 1 - y)], row);
  }
  // What the screen shows is opaque, whatever the frame's alpha.
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

// Returns when the app or the user closes the window, or with an error when an open-ended wait for
// events fails. Each pass draws at most one frame, and the first is drawn without waiting for an
// event.
Result<void> Window::run(App& app) {
  Impl& w = *impl_;
  bool need = true;
  int owed = 0;
  for (;;) {
    SDL_Event event;
    if (!need && owed == 0) {
      std::optional<Clock::time_point> deadline;
      {
        std::lock_guard lock(w.state->mutex);
        deadline = w.state->deadline;
      }
      bool got = false;
      if (deadline) {
        // Rounded up, since waking early would find the deadline not yet reached and loop again:
        // 2.3 ms left becomes a wait of 3 ms. With nothing left there is no wait, and the check
        // below takes the deadline.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (wait.count() > 0) got = SDL_WaitEventTimeout(&event, static_cast<int>(wait.count()));
      } else {
        w.idle = true;
        got = SDL_WaitEvent(&event);
        w.idle = false;
        if (!got) return Error(std::string("waiting for window events: ") + SDL_GetError());
      }
      if (got) w.handle_event(event, need, owed);
    }
    while (SDL_PollEvent(&event)) w.handle_event(event, need, owed);

    bool close = false, cancel_close = false;
    std::vector<Command> commands;
    {
      std::lock_guard lock(w.state->mutex);
      if (w.state->deadline && Clock::now() >= *w.state->deadline) {
        w.state->deadline.reset();
        need = true;
      }
      // Swapped out so that the commands run without holding the mutex, and so that each is run
      // once.
      commands.swap(w.state->commands);
    }
    for (const auto& command : commands) w.run_command(command, close, cancel_close);
    // A close command ends the loop here without another frame, whatever `cancel_close` says; only
    // `close_requested` can be cancelled.
    if (close) break;
    if (w.screenshot || w.capture) need = true;
    if (!need && owed == 0) continue;
    // An input event sets `need` and makes `owed` 1. The first frame clears `need` and leaves
    // `owed` at 1, the next pass brings it to 0 and draws the second frame, and then the loop
    // sleeps.
    if (!need) --owed;
    need = false;

    const auto now = Clock::now();
    int width = 0, height = 0;
    SDL_GetWindowSize(w.sdl, &width, &height);
    w.input.width = static_cast<float>(width);
    w.input.height = static_cast<float>(height);
    w.input.modifiers = modifiers_of(SDL_GetModState());
    const std::uint32_t flags = SDL_GetWindowFlags(w.sdl);
    w.input.fullscreen = (flags & SDL_WINDOW_FULLSCREEN) != 0;
    w.input.maximised = (flags & SDL_WINDOW_MAXIMIZED) != 0;
    w.input.keyboard_grabbed = SDL_GetWindowKeyboardGrab(w.sdl) == SDL_TRUE;
    w.input.files_over = w.files_over;
    // Results from the previous frame come before the events that arrived after it.
    w.input.events.insert(w.input.events.begin(), w.carried.begin(), w.carried.end());
    w.carried.clear();

    ImGui_ImplOpenGL3_NewFrame();
    // The font atlas is on the graphics card now; its copies in memory are large.
    if (ImGui::GetIO().Fonts->TexPixelsAlpha8 || ImGui::GetIO().Fonts->TexPixelsRGBA32) {
      ImGui::GetIO().Fonts->ClearTexData();
    }
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    w.current.clear();
    Frame frame{w.input,
                w.textures.get(),
                w.current,
                handle(),
                std::chrono::duration<double>(now - w.opened).count(),
                std::chrono::duration<float>(now - w.previous_frame).count()};
    w.previous_frame = now;
    app.update(frame);
    app.draw(frame);
    ImGui::Render();

    // Commands sent while drawing take effect on this frame: a screenshot captures it, and
    // a cancelled close keeps the window.
    {
      std::lock_guard lock(w.state->mutex);
      commands.clear();
      commands.swap(w.state->commands);
    }
    for (const auto& command : commands) w.run_command(command, close, cancel_close);

    int drawable_w = 0, drawable_h = 0;
    SDL_GL_GetDrawableSize(w.sdl, &drawable_w, &drawable_h);
    glViewport(0, 0, drawable_w, drawable_h);
    const auto& c = w.options.clear;
    glClearColor(c[0], c[1], c[2], c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The driver is asked about errors once a frame; a refusal is told once, not every frame.
    auto checked = w.textures->finish_frame();
    if (!checked && !w.driver_refused)
      std::fprintf(stderr, "window: %s\n", checked.error().text().c_str());
    w.driver_refused = !checked;
    if (w.screenshot) {
      ScreenshotTaken taken{*w.screenshot, {}};
      // Read before the swap, which leaves the back buffer's content undefined.
      auto image = w.read_back();
      auto saved = image ? save_png(*w.screenshot, *image) : Result<void>(image.error());
      if (!saved) taken.error = saved.error().text();
      // `input` is replaced below, so the result waits in `carried`; `need` makes sure that a
      // frame follows to deliver it.
      w.carried.push_back(std::move(taken));
      w.screenshot.reset();
      need = true;
    }
    if (w.capture) {
      ScreenshotTaken taken;
      auto image = w.read_back();
      if (image) {
        taken.image = std::move(*image);
      } else {
        taken.error = image.error().text();
      }
      w.carried.push_back(std::move(taken));
      w.capture = false;
      need = true;
    }
    SDL_GL_SwapWindow(w.sdl);

    // The finished record becomes the one `shown` returns; the older one is cleared and refilled
    // for the next frame.
    std::swap(w.last, w.current);
    ++w.frames;
    if (frame.repaint) need = true;
    const bool close_requested = w.input.close_requested;
    // Only the focus and the pointer carry over. Events, dropped files and requests belong to a
    // single frame, and the size and window state are read again before the next.
    Input next;
    next.focused = w.input.focused;
    next.pointer = w.input.pointer;
    w.input = std::move(next);
    // The app has seen the user's request in this frame and could cancel it. A close command sent
    // while drawing ends the loop too, but only now that the frame has been presented.
    if (close || (close_requested && !cancel_close)) break;
  }
  return {};
}

}  // namespace qm::window
