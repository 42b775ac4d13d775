// Owning handles for the GLib values the Linux facilities use.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace kestravon::platform_linux::detail {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Takes the error's message and frees it.
inline std::string take_message(GError* error) {
    if (error == nullptr) {
        return {};
    }
    std::string message = error->message;
    g_error_free(error);
    return message;
}

}  // namespace kestravon::platform_linux::detail
