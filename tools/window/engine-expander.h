/*
 * The "Engine files" expander of the Generate and Reuse pages: which engine
 * module and scripts the build packs (the built-in ones unless others are
 * chosen), one choice for both pages; and the About page's line about the
 * built-in module.
 */
#ifndef OSTEVIN_WINDOW_ENGINE_EXPANDER_H
#define OSTEVIN_WINDOW_ENGINE_EXPANDER_H

#include "engine-files.h"

#include <gtk/gtk.h>

#include <string>

namespace ostevin {

/* Fills both expanders and the About page's line, and goes back to the
 * built-in files.  Called by ui_init. */
void ui_engine_setup();

/* The engine files the next build packs. */
const EngineFiles &ui_engine_files();

/* Takes the module at module_path and the scripts below scripts_dir (null
 * keeps the present choice of that one, "" goes back to the built-in one).
 * On a file that breaks a rule it returns false with the reason in error
 * and keeps the present choice. */
bool ui_engine_choose(const char *module_path, const char *scripts_dir, std::string &error);

/* The widgets of one expander (0: Generate page, 1: Reuse page). */
struct EngineExpander {
    GtkWidget *expander;
    GtkWidget *module_label, *scripts_label, *note_label;
    GtkWidget *module_button, *scripts_button, *builtin_button;
};
const EngineExpander &ui_engine_expander(int page);

}  // namespace ostevin

#endif
