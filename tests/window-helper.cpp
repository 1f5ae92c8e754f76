/*
 * The window helper, for the test that drives the program from outside and
 * for the screenshot script:
 *   window-helper --print-layout GAME   centres of the widgets a person clicks
 *   window-helper --screenshots DIR     the pages and the build page as PNG
 * Run on a display of its own (scripts/with-xvfb.sh).
 */
#include "fat-stick.h"
#include "window-harness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

void settle(GtkWidget *window) {
    while (!gtk_widget_get_mapped(window)) gtk_main_iteration();
    for (int i = 0; i < 10; i++) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        gdk_window_process_all_updates();
        gdk_flush();
        g_usleep(20000);
    }
}

int print_layout(const char *gameout) {
    if (!ui_init()) return 1;
    GtkWidget *main_window = ui_get_widget("main_window");
    gtk_widget_show(main_window);
    auto centre = [&](const char *id) {
        settle(main_window);
        GtkWidget *widget = ui_get_widget(id);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(widget, main_window, a.width / 2, a.height / 2, &x, &y);
        std::printf("%s %d %d\n", id, x, y);
    };
    centre("radio_reuse");
    gtk_button_clicked(GTK_BUTTON(ui_get_widget("radio_reuse")));
    centre("button_reuse_pspin");
    centre("button_reuse_gameout");
    centre("button_build_reuse");
    path_gameout = g_strdup(gameout);
    ui_enter_build_page();
    in_build = 0;
    ui_show_finished();
    centre("button_build_quit");
    ui_shutdown();
    return 0;
}

bool capture(GtkWidget *window, const fs::path &file) {
    settle(window);
    GdkWindow *gdk = gtk_widget_get_window(window);
    int width = 0, height = 0;
    gdk_drawable_get_size(gdk, &width, &height);
    GdkPixbuf *pixbuf =
        gdk_pixbuf_get_from_drawable(nullptr, gdk, nullptr, 0, 0, 0, 0, width, height);
    if (!pixbuf) return false;
    GError *error = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    if (!ok) std::fprintf(stderr, "%s: %s\n", file.c_str(), error->message);
    g_clear_error(&error);
    g_object_unref(pixbuf);
    if (ok) std::printf("%s\n", file.c_str());
    return ok;
}

/* The folder of the build the pictures show.  Its path shows in them (the
 * choosers' buttons, the finished page), so it is one short path, the same
 * on every machine and in every run, instead of a temporary folder's random
 * name or the user's home.  One run holds it at a time, through a lock
 * beside it; what a stopped run left there is removed first, and the whole
 * folder at the end. */
class PictureFolder {
  public:
    static constexpr const char *kPath = "/tmp/ostevin-screenshots";

    PictureFolder()
        : lock_(open("/tmp/ostevin-screenshots.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "%s is in use by another screenshot run (or cannot be locked)\n",
                         kPath);
            return;
        }
        std::error_code ec;
        fs::remove_all(kPath, ec);
        held_ = !ec && fs::create_directory(kPath, ec) && !ec;
        if (!held_)
            std::fprintf(stderr, "%s cannot be made anew: %s\n", kPath, ec.message().c_str());
    }
    ~PictureFolder() {
        std::error_code ec;
        if (held_) fs::remove_all(kPath, ec);
        if (lock_ >= 0) close(lock_);
    }
    PictureFolder(const PictureFolder &) = delete;
    PictureFolder &operator=(const PictureFolder &) = delete;

    bool held() const { return held_; }
    fs::path operator/(const std::string &rel) const { return fs::path(kPath) / rel; }

  private:
    int lock_;
    bool held_ = false;
};

/* Renders the pages and a real reuse build (mid-way and finished). */
int screenshots(const fs::path &dir) {
    PictureFolder tmp;
    if (!tmp.held()) return 1;
    fs::create_directories(dir);
    if (!ui_init()) return 1;
    GtkWidget *main_window = ui_get_widget("main_window");
    gtk_widget_show(main_window);
    bool ok = capture(main_window, dir / "window-about.png");

    const fs::path psp = tmp / "Ostevin PSP data";
    make_pspdata(psp);
    for (int i = 0; i < 400; i++) {
        write_file(psp / ("gfx/tiles/t" + std::to_string(i) + ".tex"), std::string(20000, 't'));
    }
    write_file(psp / "ICON0.PNG", png_bytes(144, 80, 4));

    gtk_button_clicked(GTK_BUTTON(ui_get_widget("radio_gendata")));
    ok = capture(main_window, dir / "window-generate.png") && ok;
    gtk_button_clicked(GTK_BUTTON(ui_get_widget("radio_reuse")));
    {
        Dialogs dialogs({choose("dirchooser_pspin", psp)});
        click("button_reuse_pspin");
    }
    {
        Dialogs dialogs({choose("dirchooser_gameout", tmp / "OSTEVIN")});
        click("button_reuse_gameout");
    }
    ok = capture(main_window, dir / "window-reuse.png") && ok;

    /* A Memory Stick for the finished page's button and the copy window,
     * where FAT images can be mounted here. */
    std::unique_ptr<FatStick> stick;
    const std::string no_stick = stick_test_requirement();
    if (no_stick.empty()) {
        private_mounts();
        stick = std::make_unique<FatStick>(tmp / "media", 64);
        stick->mount();
        fs::create_directories(stick->root() / "PSP/GAME");
        ui_stick_refresh();
    }

    bool captured = false;
    ui_set_pump_hook([&] {
        if (captured || label("label_build_count") == "---") return;
        const std::string count = label("label_build_count");
        const unsigned done = std::stoul(count),
                       total = std::stoul(count.substr(count.find('/') + 1));
        if (done * 2 < total) return;
        captured = true;
        ok = capture(main_window, dir / "window-build.png") && ok;
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    ok = captured && capture(main_window, dir / "window-finished.png") && ok;
    if (stick) {
        click("button_build_copy_stick");
        ok = capture(ui_get_widget("window_stick"), dir / "window-stick.png") && ok;
        click("button_stick_close");
    } else {
        std::fprintf(stderr, "window-stick.png not rendered: %s\n", no_stick.c_str());
    }
    ui_shutdown();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool layout = argc == 3 && std::strcmp(argv[1], "--print-layout") == 0;
    const bool pictures = argc == 3 && std::strcmp(argv[1], "--screenshots") == 0;
    if (!layout && !pictures) {
        std::fprintf(stderr, "Usage: %s --print-layout GAME-FOLDER\n       %s --screenshots DIR\n",
                     argv[0], argv[0]);
        return 2;
    }
    /* The layout is measured in the settings of the tests, which the
     * program they drive inherits; the screenshots in the desktop's own. */
    use_private_user_folders(layout);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "%s: no X display (run it under scripts/with-xvfb.sh)\n", argv[0]);
        return 1;
    }
    gdk_error_trap_push();
    return layout ? print_layout(argv[2]) : screenshots(argv[2]);
}
