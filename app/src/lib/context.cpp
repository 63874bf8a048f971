/*
 * Assembles the configuration the window framework starts with: the program's identity, one
 * window, the page's policy and assets, command grants and updater settings. context() fills a
 * Config from constants and from two objects linked in from elsewhere, then returns it by value.
 * The table of allowed commands is expanded into one grant per command, each tied to the window by
 * its label.
 */
#include "lib/context.hpp"

#include <array>

#include "orlix_about/identifier.hpp"
#include "update_settings.hpp"

// Both declarations stand outside the namespace, so their definitions must be global too, with
// external linkage; a const object at namespace scope is otherwise private to its own source file.
extern const webshell::AssetTable orlixmail_page;
// Four bytes for each of 32 by 32 pixels, 4096 in all. The size is part of the type and has to
// agree with the definition and with the width and height given in context().
extern const std::array<unsigned char, 32 * 32 * 4> orlixmail_window_icon;

namespace orlixmail {

namespace {

// The framework commands the window may call, by area: the core's read-only queries and event
// commands, the window controls the caption needs, and the three plug-ins' default sets.
struct Area {
  std::string_view area;
  // An initializer_list does not own its elements. They live as long as the static table entry
  // they initialise, so the lists must stay part of that table.
  std::initializer_list<std::string_view> commands;
};

// A framework command that is not listed gets no grant from this table. When the page starts to
// use another one, add it under its area.
const Area kAllowed[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "framework_version", "version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "announce",
      "available_monitors",
      "cancel_close",
      "close",
      "current_monitor",
      "cursor_position",
      "finish_close",
      "get_all_windows",
      "hold_logout",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_background_color",
      "set_title",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize"}},
};

}  // namespace

webshell::Config context() {
  using orlix_base::json::Value;
  webshell::Config c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = orlix_about::kApplicationId;

  webshell::WindowConfig w;
  // The grants below name this label, so renaming the window here alone would leave it without
  // them.
  w.label = "main";
  w.url = "index.html";
  w.title = "Mail";
  w.width = 1440;
  w.height = 940;
  w.min_width = 900;
  w.min_height = 600;
  w.icon = {32, 32, {orlixmail_window_icon.begin(), orlixmail_window_icon.end()}};
  // Moves the finished window into the list, so w must be complete by this line.
  c.windows.push_back(std::move(w));

  c.csp = kContentSecurityPolicy;
  c.assets = orlixmail_page;
  // Area "app" with command "version" becomes "plugin:app|version", granted to the window "main".
  for (const auto& a : kAllowed)
    for (auto command : a.commands)
      c.grants.push_back({"plugin:" + std::string(a.area) + "|" + std::string(command), {"main"}});

  // The constants are copied into owned strings, so the Value tree does not depend on them. The
  // whole object sits under the key "updater" in the plug-in settings.
  Value updater =
      Value::object({{"endpoints", Value::array({Value::string(std::string(kUpdateEndpoint))})},
                     {"pubkey", Value::string(std::string(kUpdatePublicKey))},
                     {"maxDownloadBytes", Value::integer(kUpdateMaxBytes)},
                     {"windows", Value::object({{"installMode", Value::string("passive")}})}});
  c.plugins = Value::object({{"updater", std::move(updater)}});
  return c;
}

}  // namespace orlixmail
