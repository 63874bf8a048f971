/*
 * Builds the description of a window caption from the desktop's environment, GTK and KDE's window
 * manager settings. appearance() gathers it in layers: the desktop list picks style and radius,
 * GTK may replace the default layout and add icons, and on KDE the kwinrc layout then overrides
 * GTK's. That file's text is checked as UTF-8, split into lines and trimmed, and its button
 * letters become names in GTK's "left:right" form. Each source that yields nothing leaves the
 * earlier value standing, so no error reaches the caller.
 */
#include "orlix_platform/caption.hpp"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "caption_detail.hpp"
#include "desktops.hpp"
#include "gobject.hpp"

namespace orlix_platform::caption {

namespace {

namespace pd = orlix_platform::detail;

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point that starts at s[i] of valid UTF-8 text, and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length, and the mask below keeps its payload: 0x1f, 0x0f or
  // 0x07 for two, three or four bytes. For C2 A0, 0xc2 & 0x1f is 2, and 2 << 6 | 0x20 gives
  // U+00A0. Nothing is bounds-checked, so truncated text would be read past its end.
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
  std::uint32_t cp = len == 1 ? c : c & (0x3f >> (len - 1));
  for (std::size_t k = 1; k < len; ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// Returns a view into the caller's text, which must outlive it. The text must be valid UTF-8,
// because decode_at relies on it.
std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a multi-byte space is
    // recognised and removed whole.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

bool names_the_product(std::string_view desktops) {
  std::string lowered(desktops);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered.find("orlix") != std::string::npos;
}

// GTK belongs to the thread that runs its main context, and only once a display is open.
bool on_toolkit_thread() {
  // Ownership is tested first, so other threads never reach the GDK call.
  return g_main_context_is_owner(g_main_context_default()) && gdk_display_get_default();
}

std::optional<std::string> icon_png(GtkIconTheme* theme, const char* name) {
  GError* raw = nullptr;
  pd::GObjectPtr<GdkPixbuf> pixbuf(
      gtk_icon_theme_load_icon(theme, name, 32, GTK_ICON_LOOKUP_FORCE_SIZE, &raw));
  pd::ErrorPtr error(raw);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  // GLib requires the error pointer to be null on entry; the first error, if any, already belongs
  // to the guard above.
  raw = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &raw, nullptr);
  pd::GPtr<gchar> png(buffer);
  error.reset(raw);
  if (!saved) return std::nullopt;
  // PNG data contains zero bytes, so the length comes from size and not from a terminator.
  pd::GPtr<gchar> b64(g_base64_encode(reinterpret_cast<const guchar*>(png.get()), size));
  return std::string("data:image/png;base64,") + b64.get();
}

void add_icons(GtkIconTheme* theme, std::map<std::string, std::string>& icons) {
  struct Row {
    const char* key;
    const char* first;
    const char* second;
  };
  static constexpr Row kRows[] = {
      {"minimise", "window-minimize-symbolic", "window-minimize"},
      {"maximise", "window-maximize-symbolic", "window-maximize"},
      {"restore", "window-restore-symbolic", "window-restore"},
      {"close", "window-close-symbolic", "window-close"},
  };
  for (const Row& row : kRows) {
    auto png = icon_png(theme, row.first);
    // The plain name is tried only when the symbolic one fails; if both fail, the key stays absent
    // from the map.
    if (!png) png = icon_png(theme, row.second);
    if (png) icons[row.key] = std::move(*png);
  }
}

}  // namespace

namespace detail {

std::optional<std::filesystem::path> kwinrc_path(const char* home, const char* config_home) {
  auto usable = [](const char* v) { return v && v[0] == '/'; };
  // An absolute home is required even when config_home is usable. A relative config_home is
  // ignored in favour of ".config" under home.
  if (!usable(home)) return std::nullopt;
  std::filesystem::path folder = usable(config_home) ? std::filesystem::path(config_home)
                                                     : std::filesystem::path(home) / ".config";
  return folder / "kwinrc";
}

std::optional<std::string> kwin_layout_from(std::string_view text) {
  if (!pd::valid_utf8(text)) return std::nullopt;
  std::optional<std::string> left, right;
  bool inside = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.starts_with('[')) {
      // Every section header resets the flag, so button keys in other sections are ignored. If a
      // key repeats, its last value wins.
      inside = line == "[org.kde.kdecoration2]";
    } else if (inside && line.starts_with("ButtonsOnLeft=")) {
      left = std::string(line.substr(14));
    } else if (inside && line.starts_with("ButtonsOnRight=")) {
      right = std::string(line.substr(15));
    }
  }
  if (!left && !right) return std::nullopt;
  // A missing side gets a default: "M" maps to no button, and "IAX" to all three. With only
  // ButtonsOnLeft=X the result is "close:minimize,maximize,close".
  return join(buttons(left.value_or("M"))) + ":" + join(buttons(right.value_or("IAX")));
}

}  // namespace detail

std::uint8_t corner_radius_for(std::string_view desktops) {
  return pd::has_entry(desktops, {"GNOME", "PANTHEON", "UNITY"}) ? 12 : 8;
}

std::uint8_t corner_radius() {
  return corner_radius_for(pd::desktop_list());
}

std::vector<std::string> buttons(std::string_view letters) {
  std::vector<std::string> names;
  for (char c : letters) {
    if (c == 'I') names.emplace_back("minimize");
    if (c == 'A') names.emplace_back("maximize");
    if (c == 'X') names.emplace_back("close");
  }
  return names;
}

std::optional<std::string> kwin_layout() {
  auto path = detail::kwinrc_path(std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"));
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return detail::kwin_layout_from(text.str());
}

Appearance appearance() {
  Appearance a;
  const std::string desktops = pd::desktop_list();
  const bool kde = pd::has_entry(desktops, {"kde"});
  a.style = kde ? "breeze" : "adwaita";
  a.corner_radius = corner_radius_for(desktops);
  if (on_toolkit_thread()) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      gchar* raw = nullptr;
      // g_object_get hands over a newly allocated string, which the guard frees.
      g_object_get(settings, "gtk-decoration-layout", &raw, nullptr);
      pd::GPtr<gchar> layout(raw);
      if (layout) a.layout = layout.get();
    }
    if (GtkIconTheme* theme = gtk_icon_theme_get_default()) add_icons(theme, a.icons);
  }
  if (kde)
    if (auto layout = kwin_layout()) a.layout = std::move(*layout);
  // Comes last so that it clears whichever layout was chosen above, GTK's or KDE's.
  if (names_the_product(desktops)) a.layout.clear();
  return a;
}

}  // namespace orlix_platform::caption
