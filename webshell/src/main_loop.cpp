/*
 * Queues a function to run once on GLib's default main loop, and tells whether this thread owns
 * that loop's context.
 */
#include "webshell/main_loop.hpp"

#include <glib.h>

namespace webshell {

void on_main(std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  // Default priority keeps the function from waiting behind idle work such as redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace webshell
