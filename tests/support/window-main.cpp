/*
 * The start of every window test program: the user's folders kept out of
 * reach, the X display the tests are run on, and a failure for a test that
 * ends the process outside a death test.
 */
#include "window-harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

using namespace ostevin;

namespace {

/* The window ends the process (status 0) when its main loop is told to quit
 * during a build.  Outside a death test that would pass for success: make
 * it a failure. */
class ExitWatch : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo &) override { running = true; }
    void OnTestEnd(const testing::TestInfo &) override { running = false; }
    static inline bool running = false;
};

void fail_on_exit_in_test() {
    if (ExitWatch::running && GTEST_FLAG_GET(internal_run_death_test).empty()) {
        std::fprintf(stderr, "FAILED: the test ended the process\n");
        std::fflush(stderr);
        _exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    /* Death-test children end the process without running destructors, so
     * their temporary folders would stay behind: every temporary folder,
     * theirs included, goes below one that this process removes.  The
     * children inherit the settings. */
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) use_private_user_folders(true);

    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    /* The display is the run's: scripts/with-xvfb.sh starts one of its own
     * for the window tests, as ./run does. */
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "%s: no X display: run the window tests on a display of their own, "
                     "with scripts/with-xvfb.sh ctest -L window (as ./run test does)\n",
                     argv[0]);
        return 1;
    }
    /* Many window tests share one display, their windows coming and going
     * under the pointer; the toolkit's pointer queries may then name a
     * window another test has just destroyed.  Such an X error is no fault
     * of the window under test: keep it from ending the process. */
    gdk_error_trap_push();
    testing::UnitTest::GetInstance()->listeners().Append(new ExitWatch);
    std::atexit(fail_on_exit_in_test);
    std::at_quick_exit(fail_on_exit_in_test);
    return RUN_ALL_TESTS();
}
