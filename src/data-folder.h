/*
 * The layout of a data folder, the PC game's and the PSP engine's alike:
 * six subfolders under the folder, and the title logo, from which the
 * builder makes the menu icon.
 */
#ifndef OSTEVIN_DATA_FOLDER_H
#define OSTEVIN_DATA_FOLDER_H

#define DATA_SUBFOLDER_COUNT 6

/* In path order: the order of the scan and of the package's name table. */
static const char *const kDataSubfolders[DATA_SUBFOLDER_COUNT] = {"data",    "gfx", "mus",
                                                                  "scripts", "sfx", "vox"};

/* Relative to the PC data folder. */
static const char kTitleLogoPath[] = "gfx/title/logo.png";

#endif
