// Owning handles for GLib objects that outlive one scope (members, or what a callback
// takes along): each drops its reference with the type's own function when it goes. A
// local that ends with its scope uses g_autoptr or g_autofree instead.
//
//   GObjectPtr<GCancellable> cancel(g_cancellable_new());
//   g_dbus_connection_call(..., cancel.get(), ...);
#pragma once
#include <gio/gio.h>

#include <memory>

namespace shell::gtk {

template <auto Unref>
struct GlibUnref {
  template <class T>
  void operator()(T* p) const {
    Unref(p);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GlibUnref<g_object_unref>>;
using VariantPtr = std::unique_ptr<GVariant, GlibUnref<g_variant_unref>>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GlibUnref<g_dbus_node_info_unref>>;

}  // namespace shell::gtk
