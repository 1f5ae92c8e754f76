/*
 * What an installation carries beside the programs: the desktop entry and
 * the AppStream metadata pass their validators, the icon has every size it
 * claims, both manual pages render without a warning and agree with the
 * programs, and the bash completion completes commands, options and folders.
 */
#include "test-support.h"

#include <set>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// The desktop entry, icons, completion and screenshots are read from the source tree, but the
// metainfo and the manual pages come from kData, so the tests need a finished build.
const fs::path kSource = OSTEVIN_SOURCE_DIR;
const fs::path kData = OSTEVIN_DATA_BUILD_DIR; /* the data folder of the build */
const std::string kAppId = "org.ostevin.PSPBuilder";

/* The program's version text: "1.6 (r678)" from "Ostevin PSP Builder 1.6 (r678)". */
std::string program_version() {
    std::string out;
    EXPECT_EQ(run_command(shell_quote(cli_path()) + " --version", &out), 0) << out;
    const std::string first = out.substr(0, out.find('\n'));
    const std::string prefix = "Ostevin PSP Builder ";
    // rfind with position 0 can match only at the start, which makes this a starts-with test. The
    // prefix is 20 characters long, so the cut below leaves "1.6 (r678)".
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    return first.substr(prefix.size());
}

/* The commands that "ostevin-psp --help" lists. */
std::vector<std::string> program_commands() {
    std::string out;
    EXPECT_EQ(run_command(shell_quote(cli_path()) + " --help", &out), 0) << out;
    std::vector<std::string> commands;
    // "Commands:\n" is 10 characters long, so the stream starts at the first listed command.
    std::istringstream lines(out.substr(out.find("Commands:\n") + 10));
    std::string line;
    // The list ends at the first line that is not indented by two spaces, or that holds an option
    // instead of a command. In "  generate ..." the next space is at 10, so 10 - 2 = 8 characters
    // are taken.
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0 && line[2] != '-')
        commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    return commands;
}

}  // namespace

TEST(InstalledFiles, DesktopEntryAndAppStreamMetadataPassTheirValidators) {
    std::string out;
    EXPECT_EQ(
        run_command(
            "desktop-file-validate " + shell_quote(kSource / "data" / (kAppId + ".desktop")), &out),
        0)
        << out;
    // Exit status 0 is not enough: a hint or warning printed by the validator fails the test too.
    EXPECT_EQ(out, "");

    const fs::path metainfo = kData / (kAppId + ".metainfo.xml");
    // --no-net keeps the result independent of a network connection, so the screenshot addresses
    // are not fetched. The loop below checks them against the source tree instead.
    EXPECT_EQ(run_command("appstreamcli validate --no-net " + shell_quote(metainfo), &out), 0)
        << out;

    /* Every screenshot it names is one of docs/. */
    const std::string xml = read_file(metainfo);
    int screenshots = 0;
    for (size_t at = xml.find("<image>"); at != std::string::npos;
         at = xml.find("<image>", at + 1)) {
        // "<image>" has 7 characters, which are skipped at the start and taken off the length
        // again.
        const std::string url = xml.substr(at + 7, xml.find("</image>", at) - at - 7);
        const std::string name = url.substr(url.rfind("/docs/") + 6);
        EXPECT_TRUE(fs::exists(kSource / "docs" / name)) << url;
        screenshots++;
    }
    // A fixed count keeps the loop from passing because it found no tag at all. It has to change
    // together with the number of screenshots.
    EXPECT_EQ(screenshots, 5);
}

TEST(InstalledFiles, IconHasEverySizeItIsInstalledAs) {
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string png =
            read_file(kSource / "data" / "icons" / (kAppId + "-" + std::to_string(size) + ".png"));
        // be32 reads up to byte 23, so a shorter file has to stop the test here.
        ASSERT_GE(png.size(), 24u) << size;
        EXPECT_EQ(png.substr(1, 3), "PNG") << size;
        // The bytes go through unsigned char because a plain char may be signed, and a byte from
        // 0x80 up would then spill ones into the higher bits. A width of 256 is stored as 0, 0, 1,
        // 0 and gives 1 << 8.
        const auto be32 = [&](size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(png[at]) << 24 |
                                         static_cast<unsigned char>(png[at + 1]) << 16 |
                                         static_cast<unsigned char>(png[at + 2]) << 8 |
                                         static_cast<unsigned char>(png[at + 3]));
        };
        // A PNG starts with an 8-byte signature and the 8-byte length and type of the IHDR chunk,
        // so the width is at 16 and the height at 20.
        EXPECT_EQ(be32(16), static_cast<unsigned>(size));
        EXPECT_EQ(be32(20), static_cast<unsigned>(size));
    }
    EXPECT_NE(read_file(kSource / "data" / "icons" / (kAppId + ".svg")).find("<svg"),
              std::string::npos);
}

TEST(ManPages, RenderWithoutWarningsAndAgreeWithThePrograms) {
    const std::string version = program_version();
    for (const char *page : {"ostevin-psp.1.gz", "ostevin-psp-builder.1.gz"}) {
        SCOPED_TRACE(page);
        std::string warnings, text;
        // MANWIDTH fixes the line breaks whatever the terminal, and -l reads the built file
        // instead of looking up an installed page.
        const std::string man = "MANWIDTH=80 man --warnings -l " + shell_quote(kData / page);
        EXPECT_EQ(run_command(man + " >/dev/null", &warnings), 0);
        EXPECT_EQ(warnings, "");
        ASSERT_EQ(run_command(man + " 2>/dev/null", &text), 0);
        EXPECT_NE(text.find(version), std::string::npos) << text;
        EXPECT_NE(text.find("SEE ALSO"), std::string::npos);
    }

    /* The page of ostevin-psp holds every command's own help. */
    std::string text;
    ASSERT_EQ(run_command(
                  "MANWIDTH=80 man -l " + shell_quote(kData / "ostevin-psp.1.gz") + " 2>/dev/null",
                  &text),
              0);
    const std::vector<std::string> commands = program_commands();
    // Guards the loop below: if the help text could no longer be parsed, an empty list would pass
    // unnoticed.
    EXPECT_GE(commands.size(), 8u);
    for (const std::string &c : commands) {
        std::string help;
        ASSERT_EQ(run_command(shell_quote(cli_path()) + " " + c + " --help", &help), 0);
        // The usage line must appear in the page unbroken, so one that wraps at 80 columns fails
        // here.
        const std::string usage = help.substr(0, help.find('\n'));
        EXPECT_NE(text.find(usage), std::string::npos) << usage;
    }
}

TEST(Completion, CompletesCommandsOptionsAndFolders) {
    TempDir dir;
    fs::create_directories(dir / "subfolder");
    write_file(dir / "sub-file", "x");
    // The folder and the file share this prefix, so one word shows whether a command is offered
    // folders only, as generate is, or files as well, as ogg2mp3 is.
    const std::string prefix = (dir / "sub").string();
    /* The words typed so far, the last one being completed, and what the
     * completion must offer. */
    const struct {
        std::vector<std::string> words;
        std::set<std::string> expected;
    } cases[] = {
        {{"gen"}, {"generate"}},
        {{"s"}, {"sample-data"}},
        {{"--v"}, {"--version"}},
        {{"generate", "--show"}, {"--show-filenames"}},
        {{"reuse", "--y"}, {"--yes"}},
        {{"sample-data", "--size", "l"}, {"large"}},
        {{"pkg", "v"}, {"verify"}},
        {{"generate", prefix}, {prefix + "folder"}},
        {{"ogg2mp3", prefix}, {prefix + "folder", prefix + "-file"}},
    };
    const fs::path completion = kSource / "data" / "ostevin-psp.bash-completion";
    for (const auto &c : cases) {
        std::string words = "ostevin-psp";
        for (const std::string &w : c.words) (words += ' ') += shell_quote(w);
        SCOPED_TRACE(words);
        /* The completion finds the program the way a shell would, by its
         * name on PATH. */
        const std::string script =
            "PATH=" + shell_quote(fs::path(cli_path()).parent_path()) + ":$PATH; source " +
            shell_quote(completion) +
            "; complete -p ostevin-psp >/dev/null || exit 3; COMP_WORDS=(" + words +
            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ostevin_psp; printf '%s\\n' "
            "\"${COMPREPLY[@]}\"";
        // Outside an interactive shell nothing fills COMP_WORDS, so the script sets it and calls
        // the function itself. COMP_CWORD is the last index: 2 for "ostevin-psp generate --show".
        // Status 3 means that sourcing the file registered no completion.
        std::string out;
        ASSERT_EQ(run_command("bash -c " + shell_quote(script), &out), 0) << out;
        std::set<std::string> got;
        std::istringstream lines(out);
        // With an empty COMPREPLY, printf still prints one newline. Skipping blank lines turns
        // that into an empty set.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) got.insert(line);
        EXPECT_EQ(got, c.expected);
    }
}
