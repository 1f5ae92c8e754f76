/*
 * Copying a finished game folder onto a mounted Memory Stick, so that a stop
 * at any moment leaves the stick with its earlier copy of the game:
 *
 *   1. Everything is checked before anything is written: the game folder is
 *      complete (EBOOT.PBP and a sound ostevin.dat), the game's folder on
 *      the stick lies apart from the game folder and the build's other
 *      folders, no file is beyond the 4 GiB that FAT can hold, the stick
 *      can be written and has the room.
 *   2. A file whose size and SHA-256 equal the stick's copy is not written
 *      again (the stick's checksum is taken from the record an earlier copy
 *      left of what it wrote and read back, while the file's size and time
 *      of change are still those recorded; else the file is read); the
 *      others go under hidden temporary names into a hidden
 *      partial folder beside the game's folder in PSP/GAME, are flushed,
 *      read back past the page cache and compared, and the package is
 *      checked by the package verifier.
 *   3. Only then do the new files take their names in the game's folder:
 *      the earlier copy's files that are replaced are moved into a hidden
 *      folder aside, EBOOT.PBP first, the new ones moved in from the
 *      partial folder, EBOOT.PBP last (the PSP lists a game by it), and the
 *      folder aside is removed.  The moves are made as one under the lock
 *      that a stop takes (temp-files.h).  Only files are renamed, never a
 *      folder: some FAT drivers lose a renamed folder's contents.
 *   4. What a stopped copy left (a partial folder, files moved aside) is
 *      undone by the next copy, or at once by the command line at Ctrl-C,
 *      through undo_unfinished_copy().
 *
 * Where the stick cannot hold both copies the user is asked (StickUser)
 * whether to remove the earlier copy first; the game is then not on the
 * stick until the copy ends.  Failures are values (StickResult); nothing
 * here ends the process.
 */
#ifndef OSTEVIN_STICK_COPY_H
#define OSTEVIN_STICK_COPY_H

#include <cstdint>
#include <string>
#include <vector>

namespace ostevin {

/* Why a copy (or a look at a stick) did not go through.  what names the
 * step, path the file or folder, errnum the system's error (0 when none),
 * message the text for the user. */
struct [[nodiscard]] StickResult {
    enum class What {
        none,         /* done */
        game_folder,  /* the game folder is not a complete one */
        no_stick,     /* no stick found, or the folder named is not on one */
        too_large,    /* a file is beyond FAT's 4 GiB */
        not_writable, /* the stick is read-only or refuses a new file */
        no_room,      /* the stick cannot hold the copy */
        declined,     /* the user said no at a question */
        read,         /* reading the game folder or the stick failed */
        write,        /* writing, renaming or removing on the stick failed */
        verify,       /* a file did not read back as written */
        eject,        /* the stick could not be ejected */
        build_folder, /* the copy's folder is, holds or lies inside a build's folder */
    };
    What what = What::none;
    std::string path;
    int errnum = 0;
    std::string message;

    bool ok() const { return what == What::none; }
};

/* The name of a failure's kind, for --json ("game_folder", "no_room", ...). */
const char *stick_result_name(StickResult::What what);

/* Where a copy is on its way: the phase, the bytes of it done and to do,
 * and the seconds since the phase began. */
struct StickProgress {
    enum class Phase {
        comparing, /* reading the stick's copy of a file of the same size */
        writing,   /* writing the files that changed */
        verifying, /* reading them back from the stick */
    };
    Phase phase;
    uint64_t done;
    uint64_t total;
    double seconds;
};

/* "Comparing", "Writing", "Checking". */
const char *stick_phase_text(StickProgress::Phase phase);

/* The front end of a copy: the command line, the window or a test. */
class StickUser {
  public:
    virtual ~StickUser() = default;
    /* Often, while a phase runs; may run the window's pending events. */
    virtual void progress(const StickProgress &progress) = 0;
    /* A line for the user ("The Memory Stick does not say how much room
     * it has..."). */
    virtual void note(const std::string &line) = 0;
    /* The stick cannot hold the new copy beside the earlier one: true to
     * remove the earlier one first.  question says so, with the sizes, and
     * that the game is not on the stick until the copy ends. */
    virtual bool replace_in_place(const std::string &question) = 0;
};

struct StickCopyRequest {
    std::string game_folder;       /* holds EBOOT.PBP and ostevin.dat */
    std::string stick_root;        /* the stick's root: PSP/GAME is below it */
    std::string name;              /* the folder in PSP/GAME; empty: the game folder's own */
    bool replace_in_place = false; /* the question answered yes beforehand */
    /* The build's data folders, where the caller knows them (else empty):
     * the game's folder on the stick may not be, hold or lie inside one of
     * them, nor the game folder. */
    std::string pc_data;
    std::string psp_data;
};

struct StickCopyReport {
    struct File {
        std::string name;
        uint64_t size = 0;
        bool written = false; /* false: the stick's copy was the same */
    };
    std::string destination; /* STICK/PSP/GAME/NAME, spelt as on the stick */
    std::vector<File> files; /* in name order */
    uint64_t bytes_written = 0;
    unsigned files_written = 0;
    bool replaced = false;  /* an earlier copy was there */
    bool in_place = false;  /* it was removed before the new one was written */
    bool unchanged = false; /* nothing had to be written */
    double write_seconds = 0;
    double verify_seconds = 0;
};

/* Copies the game folder to the stick as the top of this file says.  On a
 * failure the stick holds its earlier copy as it was (in place: no copy),
 * and nothing of the new one. */
StickResult copy_to_stick(const StickCopyRequest &request, StickUser &user,
                          StickCopyReport &report);

/* Undoes what a copy of name onto the stick at stick_root left when it was
 * stopped: files moved aside go back when the game's folder has no
 * EBOOT.PBP (the moves were cut short), and the folder aside and the
 * partial folder are removed.
 * Names are matched ignoring case.  Safe to call at any time; at_stop: the
 * caller is the thread that handles a stop and holds the lock that the
 * copy's renames take (remove_temp_files_and_hold()). */
StickResult undo_unfinished_copy(const std::string &stick_root, const std::string &name,
                                 bool at_stop = false);

/* The name of the game's folder in PSP/GAME: the request's, or the game
 * folder's own. */
std::string stick_game_name(const StickCopyRequest &request);

/* The hidden folders of a copy of name: the partial one and the earlier
 * copy renamed aside. */
std::string partial_folder_name(const std::string &name);
std::string aside_folder_name(const std::string &name);

/* Why name cannot be a game's folder on FAT ("it has the character ':'"),
 * or empty when it can. */
std::string stick_name_problem(const std::string &name);

}  // namespace ostevin

#endif
