#include "test-support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

ScriptedFrontend::ScriptedFrontend() {
    ui_set_frontend(this);
}

ScriptedFrontend::~ScriptedFrontend() {
    ui_set_frontend(nullptr);
}

void ScriptedFrontend::set_progress(double fraction, const char *text) {
    progress.push_back(fraction);
    progress_text.push_back(text);
}

void ScriptedFrontend::pump_events() {
    pumps++;
    if (on_pump) on_pump();
}

void ScriptedFrontend::set_status(const char *text) {
    statuses.push_back(text);
    status_at.push_back(progress.size());
}

void ScriptedFrontend::show_current_file(const char *path) {
    files.push_back(path ? path : "");
}

void ScriptedFrontend::set_file_count(const char *text, bool) {
    if (text) counts.push_back(text);
}

bool ScriptedFrontend::ask_retry(const char *line) {
    retry_lines.push_back(line);
    return on_retry ? on_retry(line) : false;
}

void ScriptedFrontend::show_error(const char *message) {
    errors.push_back(message);
}

void ScriptedFrontend::show_diagnostic(const char *text) {
    diagnostics.emplace_back(text);
    Frontend::show_diagnostic(text);
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("ostevin-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> read_tree(const std::filesystem::path &root) {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            files[std::filesystem::relative(e.path(), root).generic_string()] = read_file(e.path());
        }
    }
    return files;
}

std::string shell_quote(const std::filesystem::path &path) {
    std::string word = "'";
    for (char c : path.string()) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

std::filesystem::path testdata_dir() {
    const char *dir = std::getenv("OSTEVIN_TESTDATA");
    if (!dir || !*dir) dir = OSTEVIN_TESTDATA_DEFAULT;
    if (!std::filesystem::is_directory(dir)) return {};
    return dir;
}

std::string cli_path() {
    const char *cli = std::getenv("OSTEVIN_CLI");
    return cli && *cli ? cli : OSTEVIN_CLI_DEFAULT;
}

int run_command(const std::string &command, std::string *output) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
