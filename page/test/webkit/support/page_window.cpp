/*
 * Opens the packed page in a webshell window, runs one script in it and gives back what the script
 * answered, with real GDK events as input on request. run_page() builds the application and stays
 * in its main loop until the script has ended and, where the caller asks, a polled condition
 * holds; the outcome passes through a shared answer and becomes JSON or an error. Meanwhile the
 * page's commands go to the caller's handler, which can pass them to answer_input() and so to
 * press_key() and click_at(). These hand events straight to GTK, inside the loop that run_page()
 * is running.
 */
#include "support/page_window.hpp"

#include <gdk/gdk.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "page_driver.hpp"

// Declared outside page_test on purpose: within the namespace it would name another object, and
// the link would fail.
extern const webshell::AssetTable orlix_page_assets;

namespace page_test {

namespace wt = webshell::testing;
using orlix_base::json::Value;

namespace {

// The pieces join into one string, so the space that ends a piece counts: without it "data:" and
// "blob:" would run together into one source.
constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob: https: http:; font-src 'self' data:; frame-src 'self' about: data:; connect-src 'self' "
    "ipc:";

// Ends the application once settled holds, or after its tries.
struct Settle {
  std::function<bool()> settled;
  webshell::AppHandle app;
  // 1500 tries at the 20 ms that run_page() sets make the 30 s limit.
  int left = 1500;
};

// Exits with 0 in both cases, so run_page() still returns the script's answer when settled never
// held; a caller that cares has to check the condition itself. Removing the source also frees the
// Settle, which must not be touched after that.
gboolean settle_step(gpointer p) {
  auto* s = static_cast<Settle*>(p);
  if (s->settled() || --s->left <= 0) {
    s->app.exit(0);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

struct Key {
  const char* name;
  guint keyval;  // what GDK reports for the press
  guint placed;  // the key whose place on the keyboard gives the hardware code
  GdkModifierType state;
};

const Key kKeys[] = {
    {"Tab", GDK_KEY_Tab, GDK_KEY_Tab, static_cast<GdkModifierType>(0)},
    {"Shift+Tab", GDK_KEY_ISO_Left_Tab, GDK_KEY_Tab, GDK_SHIFT_MASK},
    {"Shift+F10", GDK_KEY_F10, GDK_KEY_F10, GDK_SHIFT_MASK},
    {"Menu", GDK_KEY_Menu, GDK_KEY_Menu, static_cast<GdkModifierType>(0)},
};

}  // namespace

bool press_key(const webshell::Window& window, const std::string& name) {
  const Key* key = nullptr;
  for (const auto& k : kKeys)
    if (name == k.name) key = &k;
  GtkWindow* top = window.gtk_window();
  if (!key || !top) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(top));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(top));
  GdkKeymapKey* places = nullptr;
  gint n = 0;
  // Stays 0 when the keymap has no key for the symbol; the event is then still sent, with its
  // keyval alone. Where several keys give the symbol, the first is used.
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key->placed, &places,
                                        &n) &&
      n > 0)
    code = static_cast<guint16>(places[0].keycode);
  g_free(places);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  // A real key goes to the window that has the keyboard focus; window suites run side by side
  // on one X server, where another may hold it, and WebKit draws focus rings only in an active
  // window.
  GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free() drops the event's reference to its window, so each event is given one of its
  // own. Without the extra reference, freeing the event would take one that the widget relies on.
  focus->focus_change.window = GDK_WINDOW(g_object_ref(surface));
  focus->focus_change.send_event = TRUE;
  focus->focus_change.in = TRUE;
  gdk_event_set_device(focus, keyboard);
  gtk_main_do_event(focus);
  gdk_event_free(focus);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(surface));
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = key->state;
    e->key.keyval = key->keyval;
    e->key.hardware_keycode = code;
    gdk_event_set_device(e, keyboard);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  return true;
}

bool click_at(const webshell::Window& window, double x, double y, unsigned button) {
  WebKitWebView* view = window.web_view();
  // The range also keeps the mask shift below within the first three button masks.
  if (!view || button < 1 || button > 3) return false;
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* surface = gtk_widget_get_window(widget);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  GtkAllocation at;
  gtk_widget_get_allocation(widget, &at);
  int root_x = 0, root_y = 0;
  gdk_window_get_origin(surface, &root_x, &root_y);
  // Event coordinates count from the GdkWindow, so the widget's offset is added, and the root ones
  // add the window's origin on the screen as well. With x = 10, no offset and an origin of 100, x
  // is 10 and x_root 110.
  const double wx = x + at.x, wy = y + at.y;
  // The pointer is moved to the spot first, so that the page sees it there before the button goes
  // down.
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(surface));
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = wx;
  motion->motion.y = wy;
  motion->motion.x_root = root_x + wx;
  motion->motion.y_root = root_y + wy;
  gdk_event_set_device(motion, pointer);
  gtk_main_do_event(motion);
  gdk_event_free(motion);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(surface));
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = wx;
    e->button.y = wy;
    e->button.x_root = root_x + wx;
    e->button.y_root = root_y + wy;
    e->button.button = button;
    // GDK's state tells what was held just before the event: nothing at the press, the button
    // itself at the release. For button 2 the shift by one turns GDK_BUTTON1_MASK into
    // GDK_BUTTON2_MASK.
    e->button.state =
        type == GDK_BUTTON_RELEASE ? static_cast<guint>(GDK_BUTTON1_MASK) << (button - 1) : 0u;
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  return true;
}

bool answer_input(webshell::Invocation& inv) {
  if (inv.name == "test_key") {
    const Value* k = inv.args.find("key");
    if (k && k->is_string() && press_key(inv.window, k->as_string()))
      inv.reply.ok("null");
    else
      inv.reply.error("no such key");
    return true;
  }
  if (inv.name == "test_click") {
    // number() gives 0 for a missing member, which becomes button 1 here; missing coordinates stay
    // 0 and mean the view's top left corner.
    const double button = number(inv.args, "button");
    if (click_at(inv.window, number(inv.args, "x"), number(inv.args, "y"),
                 button > 0 ? static_cast<unsigned>(button) : 1u))
      inv.reply.ok("null");
    else
      inv.reply.error("no window");
    // True even after an error reply: the command was answered, and false would pass it on as
    // unknown.
    return true;
  }
  return false;
}

webshell::Config page_config(std::string identifier) {
  webshell::Config c;
  c.product_name = "OrlixMail";
  c.version = "0.6.1";
  c.identifier = std::move(identifier);
  webshell::WindowConfig w;
  // run_page() loads its script into the window of this label and the grants below name it too, so
  // the three must change together.
  w.label = "main";
  w.title = "Mail";
  w.width = 1440;
  w.height = 940;
  c.windows.push_back(w);
  c.csp = kPolicy;
  c.assets = orlix_page_assets;
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"})
    c.grants.push_back({key, {"main"}});
  return c;
}

orlix_base::Result<Value> run_page(const webshell::Config& config, Handler handler,
                                   const std::string& body, std::function<bool()> settled,
                                   int seconds) {
  // Shared with the script's answer, which a window torn down mid-script still delivers.
  struct Answer {
    std::string result, error;
  };
  // The callback holds its own share, so a late answer still has somewhere to go after run_page()
  // has returned.
  auto answer = std::make_shared<Answer>();
  webshell::Builder b;
  b.invoke_handler(std::move(handler));
  // Capturing by reference works because b.run() below calls this while the parameters are still
  // alive. The inner callback fires later, and so copies answer and settled.
  b.setup([&](webshell::AppHandle app) -> webshell::Status {
    wt::after_load(
        app, "main", body,
        [answer, settled](orlix_base::Result<std::string> r, webshell::AppHandle a,
                          webshell::Window) {
          // A script error still exits with 0; it is told apart by answer->error, which is looked
          // at before the exit status.
          if (!r) {
            answer->error = r.error();
            return a.exit(0);
          }
          answer->result = *r;
          if (!settled) return a.exit(0);
          // GLib calls the last function when the source goes away, and that is what deletes the
          // Settle.
          g_timeout_add_full(G_PRIORITY_DEFAULT, 20, settle_step, new Settle{settled, a},
                             [](gpointer p) { delete static_cast<Settle*>(p); });
        },
        seconds);
    return {};
  });
  auto code = b.run(config);
  if (!code) return orlix_base::fail(code.error());
  if (!answer->error.empty()) return orlix_base::fail("the script failed: " + answer->error);
  if (*code != 0) return orlix_base::fail("the window ended with status " + std::to_string(*code));
  auto v = orlix_base::json::parse(answer->result);
  if (!v) return orlix_base::fail("the script answered no JSON: " + answer->result);
  return std::move(*v);
}

// Goes in front of the body in the same function, so a body must not declare until or $ again. The
// first test runs at once, and 400 tries wait about ten seconds in all.
std::string script_waits(int tries) {
  return R"js(
  const until = async (test, tries = )js" +
         std::to_string(tries) + R"js() => {
    for (let i = 0; i < tries; i++) {
      if (test()) return true;
      await new Promise((r) => setTimeout(r, 25));
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
)js";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open is at its end from the start, which gives the empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads all three number kinds, since a whole number such as 10 need not be held as a float.
// Strings and booleans count as not a number.
double number(const Value& v, std::string_view key) {
  const Value* x = v.is_object() ? v.find(key) : nullptr;
  if (!x) return 0;
  if (x->kind() == Value::Kind::Float) return x->as_float();
  if (x->kind() == Value::Kind::Int) return static_cast<double>(x->as_int());
  if (x->kind() == Value::Kind::Uint) return static_cast<double>(x->as_uint());
  return 0;
}

}  // namespace page_test
