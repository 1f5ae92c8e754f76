/*
 * The Debian package: cpack makes it from the build, it holds exactly the
 * installed files with Depends found from the shared libraries, lintian finds
 * no error in it, and both programs run from a scratch root it was unpacked
 * into (the window until it maps, on the test's X display).
 */
#include "test-support.h"

#include <set>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

const fs::path kSource = OSTEVIN_SOURCE_DIR;
const fs::path kBuild = OSTEVIN_BUILD_DIR;

std::set<std::string> expected_files() {
    const std::string id = "org.ostevin.PSPBuilder";
    const std::string doc = "usr/share/doc/ostevin-psp-builder/";
    std::set<std::string> files = {
        "usr/bin/ostevin-psp",
        "usr/bin/ostevin-psp-builder",
        "usr/share/applications/" + id + ".desktop",
        "usr/share/metainfo/" + id + ".metainfo.xml",
        "usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
        "usr/share/man/man1/ostevin-psp.1.gz",
        "usr/share/man/man1/ostevin-psp-builder.1.gz",
        "usr/share/bash-completion/completions/ostevin-psp",
        doc + "README.md",
        doc + "LICENSE",
        doc + "copyright",
        doc + "changelog.Debian.gz",
    };
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string s = std::to_string(size);
        files.insert("usr/share/icons/hicolor/" + s + "x" + s + "/apps/" + id + ".png");
    }
    for (const auto &entry : fs::directory_iterator(kSource / "docs"))
        if (entry.path().extension() == ".png")
            files.insert(doc + "docs/" + entry.path().filename().string());
    return files;
}

}  // namespace

TEST(DebPackage, InstallsIntoAScratchRootAndRuns) {
    TempDir dir;
    std::string out;
    ASSERT_EQ(run_command("cpack -G DEB --config " + shell_quote(kBuild / "CPackConfig.cmake") +
                              " -B " + shell_quote(dir / "cpack"),
                          &out),
              0)
        << out;
    fs::path deb;
    for (const auto &entry : fs::directory_iterator(dir / "cpack"))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << out;

    /* The control fields. */
    std::string control;
    ASSERT_EQ(run_command("dpkg-deb --field " + shell_quote(deb), &control), 0) << control;
    std::string arch;
    ASSERT_EQ(run_command("dpkg --print-architecture", &arch), 0);
    for (const std::string &field :
         {std::string("Package: ostevin-psp-builder\n"), std::string("Section: utils\n"),
          "Architecture: " + arch, std::string("Version: 1.6-1\n"), std::string("Maintainer: "),
          std::string("Description: ")})
        EXPECT_NE(control.find(field), std::string::npos) << field << "\n" << control;
    const std::string depends = control.substr(control.find("Depends: "));
    for (const char *lib : {"libgtk2.0-0", "libglib2.0-0", "libpng16-16", "libmp3lame0",
                            "libvorbisfile3", "libc6", "libstdc++6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << "\n" << control;

    /* Unpacked into a scratch root: exactly the installed files. */
    const fs::path root = dir / "root";
    ASSERT_EQ(run_command("dpkg -x " + shell_quote(deb) + " " + shell_quote(root), &out), 0) << out;
    std::set<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
    EXPECT_EQ(files, expected_files());

    /* Stripped programs that run from there. */
    const fs::path bin = root / "usr" / "bin";
    for (const char *program : {"ostevin-psp", "ostevin-psp-builder"}) {
        EXPECT_EQ(run_command("file " + shell_quote(bin / program), &out), 0);
        EXPECT_NE(out.find(", stripped"), std::string::npos) << out;
    }
    ASSERT_EQ(run_command(shell_quote(bin / "ostevin-psp") + " --version", &out), 0) << out;
    EXPECT_EQ(out.rfind("Ostevin PSP Builder 1.6 (r678)\n", 0), 0u) << out;

    /* The window maps; then it is ended. */
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
    const std::string script =
        shell_quote(bin / "ostevin-psp-builder") +
        " & pid=$!; timeout 240 xdotool search --sync --onlyvisible --pid $pid >/dev/null;"
        " rc=$?; kill $pid; wait $pid; exit $rc";
    EXPECT_EQ(run_command("bash -c " + shell_quote(script), &out), 0) << out;

    /* lintian: warnings are allowed, errors are not. */
    EXPECT_EQ(run_command("lintian --fail-on error " + shell_quote(deb), &out), 0) << out;
    EXPECT_EQ(out.find("\nE: "), std::string::npos) << out;
}
