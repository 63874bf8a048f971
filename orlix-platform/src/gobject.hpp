// Owners for the GLib and C handles of the window chrome.
#pragma once

#include <glib-object.h>

#include <cstdlib>
#include <memory>

namespace orlix_platform::detail {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// xcb replies and errors are malloc'd.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, Free>;

}  // namespace orlix_platform::detail
