/*
 * One file of the conversion pass: its class, its weight on the progress
 * bar, its conversion and the files it leaves in the PSP data folder.
 * Shared by the one-thread pass and the pass on worker threads.
 */
#ifndef OSTEVIN_CONVERSION_H
#define OSTEVIN_CONVERSION_H

#include "build-files.h"
#include "build-runs.h"

#include <cstdint>

/* Decided by the last four characters of the relative path, ASCII case
 * ignored; the order is that of GenerateStats. */
enum FileClass { CLASS_PNG = 0, CLASS_OGG = 1, CLASS_SCRIPT = 2, CLASS_OTHER = 3 };

FileClass file_class(const char *path);

/* A PNG byte counts 129.1 times, an Ogg byte 129 times as much as a copied
 * byte; scripts count nowhere. */
double class_weight(FileClass cls);

/* The subfolders of a data folder, in the order they are scanned. */
extern const char *const kDataSubfolders[6];

/* Scans the six subfolders of in_path and sorts the list by path, ASCII
 * case ignored. */
void list_data_files(const char *in_path, FileListEntry **filelist, uint32_t *nfiles);

/* Converts a PNG or Ogg file's bytes (generate_tex / generate_mp3).
 * Nonzero with a new buffer (free()) on success. */
int convert_file(FileClass cls, const char *path, const char *data, uint32_t length,
                 void **out_data, uint32_t *out_length, double progress_min, double progress_max);

/* The question after a failed conversion; returns when the user chose Retry. */
void report_conversion_failure(FileClass cls, const char *path);

/* Writes what a file leaves in the PSP data folder: a converted file's empty
 * placeholder and its ".tex"/".mp3" (converted bytes), or a copy. */
void write_converted(const char *out_path, FileClass cls, const char *path, const void *data,
                     uint32_t length);

/* The pass on worker threads (jobs > 1). */
void generate_data_parallel(const char *out_path, FileListEntry *filelist, uint32_t nfiles,
                            double progress_min, double progress_max, unsigned jobs,
                            const char *in_path, GenerateStats *stats);

#endif
