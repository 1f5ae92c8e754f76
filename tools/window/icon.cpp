/*
 * The application icon on every window: the installed one of the icon theme
 * by name, else the copy built into the program.
 */
#include "window.h"

#include <cstdint>

namespace ostevin {

extern "C" {
extern const unsigned char window_icon_16[], window_icon_32[], window_icon_48[], window_icon_128[];
extern const uint64_t window_icon_16_size, window_icon_32_size, window_icon_48_size,
    window_icon_128_size;
}

namespace {

// Returns a reference the caller must drop, or null when the loader cannot be made or the data
// does not decode.
GdkPixbuf *decode(const unsigned char *data, uint64_t size) {
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf *pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, data, size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it hands out, so without a reference of our own the unref
        // below would free it.
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

const char kIconName[] = OSTEVIN_ICON_NAME;

bool ui_set_default_icon() {
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName)) {
        gtk_window_set_default_icon_name(kIconName);
        return true;
    }
    const struct {
        const unsigned char *data;
        const uint64_t &size;
    } copies[] = {{window_icon_16, window_icon_16_size},
                  {window_icon_32, window_icon_32_size},
                  {window_icon_48, window_icon_48_size},
                  {window_icon_128, window_icon_128_size}};
    GList *icons = nullptr;
    for (const auto &copy : copies) {
        // A copy that fails to decode is left out, and the remaining sizes still serve.
        if (GdkPixbuf *pixbuf = decode(copy.data, copy.size)) icons = g_list_append(icons, pixbuf);
    }
    gtk_window_set_default_icon_list(icons);
    // The list stays null only if no copy decoded; this is noted before the list is freed.
    const bool any = icons != nullptr;
    // The toolkit took its own references to the icons, so the ones from decode are dropped here
    // along with the list.
    g_list_free_full(icons, g_object_unref);
    return any;
}

}  // namespace ostevin
