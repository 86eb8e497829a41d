// orvane-e2e-window-probe: what the real-window tests ask of the display
// that WebDriver cannot give them, for a program launched without a driver.
//
//   close <window id>   asks the window to close as a window manager does
//                       (a WM_DELETE_WINDOW client message), so the program
//                       runs its own close path: the page's question, its
//                       wind-down
//   dialog <pid>        prints the message box the program with that pid
//                       shows, as a screen reader reads it, as one line of
//                       JSON: {"texts": [...], "buttons": [{"name",
//                       "focused"}, ...]}; null while it shows none
//   press <pid> <name>  presses the button called <name> in that message
//                       box, as a screen reader user does
//   window <pid>        prints what a screen reader finds in the program's
//                       main window, the page's content included, as one
//                       line of JSON: [{"role", "name", "focused"}, ...] in
//                       the order it reads them; null while none is shown
//   entry <title>       prints the text field that has the keys in the
//                       dialog window titled <title>, whichever program
//                       shows it, as one line of JSON: {"text"}, with a
//                       null text while no field of it has the keys; null
//                       while no such dialog is shown
//
// Exit status 0 when the request was made or answered, 1 with a line on
// stderr when it could not be.
#include <X11/Xlib.h>
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

int close_window(const char* id_text) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(id_text, &end, 0);
  if (end == id_text || *end != '\0') {
    std::fprintf(stderr, "not a window id: %s\n", id_text);
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, id, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  if (sent == 0) {
    std::fprintf(stderr, "the close request was not sent\n");
    return 1;
  }
  return 0;
}

// Owned: an AT-SPI object let go at the end of its scope.
template <typename T>
struct Owned {
  explicit Owned(T* p) : ptr(p) {}
  ~Owned() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* ptr;
};

std::string name_of(AtspiAccessible* a) {
  gchar* name = atspi_accessible_get_name(a, nullptr);
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

// collect walks the box's tree, in order, for its texts and buttons.
void collect(AtspiAccessible* a, nlohmann::json& texts, nlohmann::json& buttons) {
  const AtspiRole role = atspi_accessible_get_role(a, nullptr);
  if (role == ATSPI_ROLE_LABEL) {
    const std::string text = name_of(a);
    if (!text.empty()) texts.push_back(text);
  } else if (role == ATSPI_ROLE_PUSH_BUTTON) {
    Owned<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    buttons.push_back({{"name", name_of(a)},
                       {"focused", states.ptr != nullptr && atspi_state_set_contains(states.ptr, ATSPI_STATE_FOCUSED)}});
  }
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.ptr != nullptr) collect(child.ptr, texts, buttons);
  }
}

// flatten walks a window's tree, in order, for every object that has a
// name or is focused.
void flatten(AtspiAccessible* a, nlohmann::json& out, int depth) {
  if (depth > 200) return;
  Owned<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  const bool focused = states.ptr != nullptr && atspi_state_set_contains(states.ptr, ATSPI_STATE_FOCUSED);
  const std::string name = name_of(a);
  if (!name.empty() || focused) {
    gchar* role = atspi_accessible_get_role_name(a, nullptr);
    out.push_back({{"role", role != nullptr ? role : ""}, {"name", name}, {"focused", focused}});
    g_free(role);
  }
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.ptr != nullptr) flatten(child.ptr, out, depth + 1);
  }
}

// press_in presses the first push button called `name` in the tree.
bool press_in(AtspiAccessible* a, const std::string& name) {
  if (atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_PUSH_BUTTON && name_of(a) == name) {
    Owned<AtspiAction> action(atspi_accessible_get_action_iface(a));
    return action.ptr != nullptr && atspi_action_do_action(action.ptr, 0, nullptr);
  }
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.ptr != nullptr && press_in(child.ptr, name)) return true;
  }
  return false;
}

// focused_text answers the text of the first focused text field in the
// tree, or nullopt when none has the keys.
std::optional<std::string> focused_text(AtspiAccessible* a, int depth) {
  if (depth > 200) return std::nullopt;
  Owned<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  if (states.ptr != nullptr && atspi_state_set_contains(states.ptr, ATSPI_STATE_FOCUSED) &&
      atspi_state_set_contains(states.ptr, ATSPI_STATE_EDITABLE)) {
    Owned<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (text.ptr != nullptr) {
      gchar* chars = atspi_text_get_text(text.ptr, 0, -1, nullptr);
      std::string out = chars != nullptr ? chars : "";
      g_free(chars);
      return out;
    }
  }
  // A list of files holds no text field, and may hold a great many rows.
  const AtspiRole role = atspi_accessible_get_role(a, nullptr);
  if (role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE || role == ATSPI_ROLE_LIST) return std::nullopt;
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.ptr == nullptr) continue;
    if (auto found = focused_text(child.ptr, depth + 1)) return found;
  }
  return std::nullopt;
}

// bus_ready connects to the accessibility bus, saying so when it cannot.
bool bus_ready() {
  if (atspi_init() > 1) {
    std::fprintf(stderr, "no accessibility bus\n");
    return false;
  }
  return true;
}

// visit_windows hands `visit` each window of the program with `pid` (of
// every program without one), in the order the bus lists them, until it
// answers true.
void visit_windows(std::optional<guint> pid, const std::function<bool(AtspiAccessible*)>& visit) {
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  const gint apps = desktop.ptr != nullptr ? atspi_accessible_get_child_count(desktop.ptr, nullptr) : 0;
  for (gint i = 0; i < apps; ++i) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.ptr, i, nullptr));
    if (app.ptr == nullptr || (pid.has_value() && atspi_accessible_get_process_id(app.ptr, nullptr) != *pid)) continue;
    const gint windows = atspi_accessible_get_child_count(app.ptr, nullptr);
    for (gint w = 0; w < windows; ++w) {
      Owned<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.ptr, w, nullptr));
      if (window.ptr != nullptr && visit(window.ptr)) return;
    }
  }
}

// read_entry prints the focused field of the dialog titled `title`, read
// as above.
int read_entry(const char* title) {
  if (!bus_ready()) return 1;
  nlohmann::json found = nullptr;
  visit_windows(std::nullopt, [&](AtspiAccessible* window) {
    if (name_of(window) != title) return false;
    Owned<AtspiStateSet> states(atspi_accessible_get_state_set(window));
    if (states.ptr == nullptr || !atspi_state_set_contains(states.ptr, ATSPI_STATE_SHOWING)) return false;
    const std::optional<std::string> text = focused_text(window, 0);
    found = {{"text", text.has_value() ? nlohmann::json(*text) : nlohmann::json(nullptr)}};
    return true;
  });
  std::printf("%s\n", found.dump().c_str());
  return 0;
}

// read_window prints the program's message box (`box`) or its main window,
// read as above; with `press` it presses that button of the box instead.
int read_window(const char* pid_text, bool box, const char* press = nullptr) {
  char* end = nullptr;
  const long pid = std::strtol(pid_text, &end, 10);
  if (end == pid_text || *end != '\0') {
    std::fprintf(stderr, "not a process id: %s\n", pid_text);
    return 1;
  }
  if (!bus_ready()) return 1;
  nlohmann::json found = nullptr;
  std::optional<bool> pressed;
  visit_windows(static_cast<guint>(pid), [&](AtspiAccessible* window) {
    const AtspiRole role = atspi_accessible_get_role(window, nullptr);
    if (box) {
      if (role != ATSPI_ROLE_ALERT && role != ATSPI_ROLE_DIALOG) return false;
      if (press != nullptr) {
        pressed = press_in(window, press);
        return true;
      }
      nlohmann::json texts = nlohmann::json::array();
      nlohmann::json buttons = nlohmann::json::array();
      collect(window, texts, buttons);
      found = {{"texts", texts}, {"buttons", buttons}};
      return true;
    }
    if (role != ATSPI_ROLE_FRAME) return false;
    found = nlohmann::json::array();
    flatten(window, found, 0);
    return true;
  });
  if (press != nullptr) {
    if (!pressed.has_value()) {
      std::fprintf(stderr, "the program shows no message box\n");
      return 1;
    }
    if (!*pressed) {
      std::fprintf(stderr, "the box has no button %s\n", press);
      return 1;
    }
    return 0;
  }
  std::printf("%s\n", found.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_window(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "dialog") == 0) return read_window(argv[2], true);
  if (argc == 3 && std::strcmp(argv[1], "window") == 0) return read_window(argv[2], false);
  if (argc == 4 && std::strcmp(argv[1], "press") == 0) return read_window(argv[2], true, argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "entry") == 0) return read_entry(argv[2]);
  std::fprintf(stderr, "usage: %s close <window id> | dialog <pid> | press <pid> <name> | window <pid> | entry <title>\n",
               argv[0]);
  return 1;
}
