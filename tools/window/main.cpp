/*
 * The window program: no arguments beyond the toolkit's own.
 */
#include "frontend.h"
#include "window.h"

#include <cstdio>

using namespace ostevin;

int main(int argc, char **argv) {
    ui_handle_out_of_memory();
    /* Take the toolkit's options out first, so that a stray argument is
     * refused before a display is needed. */
    gtk_parse_args(&argc, &argv);
    if (argc != 1) {
        std::fprintf(stderr, "Usage: %s\n", argv[0]);
        return 1;
    }
    gtk_init(&argc, &argv);
    if (!ui_init()) return 1;
    gtk_widget_show(ui_get_widget("main_window"));
    gtk_main();
    return 0;
}
