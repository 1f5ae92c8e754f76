/*
 * The checks a chosen folder passes before a build may use it: the limit on
 * the length of its path, in the check and in the command line.
 */
#include "folder-checks.h"
#include "test-support.h"

#include <cstring>
#include <string>

using namespace ostevin;

/* Paths are composed in a buffer of 10,000 bytes: a folder whose path length
 * plus 8 reaches that size is refused, one character less is not. */
TEST(FolderChoice, PathLengthLimitSitsWhereLengthPlus8Reaches10000) {
    const struct {
        size_t length;
        bool too_long;
    } cases[] = {{9991, false}, {9992, true}, {9993, true}};
    for (const auto &c : cases) {
        std::string path(c.length, 'p');
        path[0] = '/';
        ASSERT_EQ(path.size(), c.length);
        const std::string what = "a path of " + std::to_string(c.length) +
                                 " characters (plus 8: " + std::to_string(c.length + 8) +
                                 ") must be " +
                                 (c.too_long ? "refused as too long" : "let through");
        EXPECT_EQ(path_too_long(path.c_str()), c.too_long) << what;

        /* The command line refuses it with the same message, before any
         * other check of the folder. */
        std::string out;
        EXPECT_EQ(cli("reuse " + path + " /nonexistent/game", &out), 1);
        for (size_t at; (at = out.find(path)) != std::string::npos;)
            out.replace(at, path.size(), "PATH");
        EXPECT_EQ(out.find("Internal error: pathname too long!") != std::string::npos, c.too_long)
            << "ostevin-psp reuse: " << what << "; it said: " << out;

        /* check names the problem in one line: the refusal's first. */
        const std::string first_line(kPathTooLongText, std::strcspn(kPathTooLongText, "\n"));
        EXPECT_EQ(cli("check --json " + path, &out), 1);
        EXPECT_EQ(out.find("\"folder_problem\": \"" + first_line + "\"") != std::string::npos,
                  c.too_long)
            << "ostevin-psp check: " << what << "; it said: " << out;
    }
}
