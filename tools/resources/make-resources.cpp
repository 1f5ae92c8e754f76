/*
 * Build-time generator of the builder's built-in resources.
 *
 *   make-resources scripts --out=OUTDIR [--scripts=SCRIPTS_DIR]
 *       Writes OUTDIR/scripts.blob (every path and text, each zero-terminated)
 *       and OUTDIR/OstevinPSPBuilder-scripts.cpp (the kScriptData table into
 *       it).  With SCRIPTS_DIR, the rows are the .lua files below that folder,
 *       stored as "scripts/<relative path>"; without it, 779 generated
 *       stand-ins of the same shape.
 *   make-resources module --out=OUTFILE [--module=MODULE]
 *       Copies MODULE to OUTFILE, or writes the stand-in module: 4,754,326
 *       bytes that begin with a line saying what they are.
 *   make-resources info --out=OUTFILE [--scripts=DIR] [--module=FILE]
 *       Writes whether they are the stand-ins or the engine release's.
 *
 * The release's files are read and checked by the same code as engine files
 * given to a build at run time (engine-files.cpp).
 */
#include "engine-files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

constexpr size_t kStandinModuleSize = 4754326;
constexpr int kStandinScripts = 779;

struct Lcg {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    }
    double unit() { return next() / 2147483648.0; }
};

struct Script {
    std::string path;
    std::string text;
};

std::string lower(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

std::vector<Script> standin_scripts() {
    static const char *const folders[] = {"ai",   "cutscene", "Event",  "items",  "map",
                                          "menu", "npc",      "quest",  "Shop",   "sys",
                                          "ui",   "World",    "battle", "Dialog", "fx"};
    static const char *const words[] = {"door",  "Gate",   "lever", "chest", "guard",  "Tower",
                                        "river", "bridge", "lamp",  "Crypt", "forge",  "market",
                                        "Well",  "shrine", "camp",  "wagon", "cellar", "Harbor"};
    Lcg rng{0x0575e71};
    std::vector<Script> scripts;
    std::set<std::string> seen;
    for (int i = 0; i < kStandinScripts; i++) {
        std::string path;
        do {
            path = std::string("scripts/") + folders[rng.next() % std::size(folders)] + "/" +
                   words[rng.next() % std::size(words)] + "_" +
                   words[rng.next() % std::size(words)] + "-" + std::to_string(i) + ".lua";
        } while (path.size() > kEngineScriptPathMax || seen.count(lower(path)));
        seen.insert(lower(path));

        /* Sizes from a few hundred bytes to about 33 KB, most of them small:
         * some 2.2 MB in all. */
        size_t size = 350 + static_cast<size_t>(32600.0 * std::pow(rng.unit(), 12.5));
        if (i == 0) size = 33000;
        if (i == 1) size = 420;

        std::ostringstream text;
        text << "-- " << path << "\n"
             << "-- Stand-in script generated at build time; it takes the place of the\n"
             << "-- engine release's script of this name and does nothing useful.\n"
             << "local M = {}\n";
        int line = 0;
        while (text.tellp() < static_cast<std::streamoff>(size)) {
            text << "M.value_" << line << " = " << rng.next() % 100000 << "  -- filler line "
                 << line << "\n";
            line++;
        }
        std::string s = text.str();
        s.resize(size);
        s.back() = '\n';
        scripts.push_back({path, s});
    }
    return scripts;
}

/* The engine release's scripts, read and checked by the rules a build that
 * is given them at run time applies too. */
std::vector<Script> release_scripts(const std::string &dir) {
    EngineFiles files;
    std::string error;
    if (!engine_load_scripts(files, dir.c_str(), error)) {
        std::cerr << "make-resources: " << error << "\n";
        std::exit(1);
    }
    std::vector<Script> scripts;
    for (const ScriptData &s : files.scripts) scripts.push_back({s.path, s.data});
    return scripts;
}

/* Writes a whole file; false, with a message, when it could not be written
 * completely (a build step must not go on with a cut-off resource). */
bool write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
        std::cerr << "make-resources: cannot write " << path << "\n";
        return false;
    }
    return true;
}

int write_scripts(const fs::path &outdir, const std::string &scripts_dir) {
    std::vector<Script> scripts =
        scripts_dir.empty() ? standin_scripts() : release_scripts(scripts_dir);
    std::string blob;
    std::ostringstream table;
    table << "/* Generated by make-resources: the built-in replacement scripts. */\n"
          << "#include \"resources.h\"\n\nnamespace ostevin {\n\n"
          << "extern \"C\" const char ostevin_scripts_blob[];\n\n"
          << "const ScriptData kScriptData[] = {\n";
    for (const Script &s : scripts) {
        size_t path_ofs = blob.size();
        blob += s.path;
        blob += '\0';
        size_t text_ofs = blob.size();
        blob += s.text;
        blob += '\0';
        table << "    {ostevin_scripts_blob + " << path_ofs << ", ostevin_scripts_blob + "
              << text_ofs << "},\n";
    }
    table << "};\n\nconst unsigned kScriptDataCount = " << scripts.size()
          << ";\n\n}  // namespace ostevin\n";
    return write_file(outdir / "scripts.blob", blob) &&
                   write_file(outdir / "OstevinPSPBuilder-scripts.cpp", table.str())
               ? 0
               : 1;
}

int write_module(const fs::path &out, const std::string &module) {
    if (!module.empty()) {
        EngineFiles files;
        std::string error;
        if (!engine_load_module(files, module.c_str(), error)) {
            std::cerr << "make-resources: " << error << "\n";
            return 1;
        }
        return write_file(out, *files.module_bytes) ? 0 : 1;
    }
    std::string data =
        "Ostevin PSP engine stand-in module: NOT a runnable engine. Build with "
        "-DOSTEVIN_PRX=<engine module> to embed the real one.\n";
    Lcg rng{0x9e3779b9};
    while (data.size() < kStandinModuleSize) data += static_cast<char>(rng.next() & 0xFF);
    return write_file(out, data) ? 0 : 1;
}

int write_info(const fs::path &out, const std::string &scripts_dir, const std::string &module) {
    std::ostringstream source;
    source
        << "/* Generated by make-resources. */\n#include \"resources.h\"\n\nnamespace ostevin {\n\n"
        << "const bool kModuleIsStandin = " << (module.empty() ? "true" : "false") << ";\n"
        << "const bool kScriptsAreStandins = " << (scripts_dir.empty() ? "true" : "false")
        << ";\n\n}  // namespace ostevin\n";
    return write_file(out, source.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    /* Arguments come as --name=value so that an empty setting survives the
     * build tool's command line. */
    std::string cmd = argc > 1 ? argv[1] : "";
    std::string out, scripts, module;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--out=", 0) == 0) out = a.substr(6);
        if (a.rfind("--scripts=", 0) == 0) scripts = a.substr(10);
        if (a.rfind("--module=", 0) == 0) module = a.substr(9);
    }
    if (cmd == "scripts" && !out.empty()) return write_scripts(out, scripts);
    if (cmd == "module" && !out.empty()) return write_module(out, module);
    if (cmd == "info" && !out.empty()) return write_info(out, scripts, module);
    std::cerr << "usage: make-resources scripts|module|info --out=PATH [--scripts=DIR] "
                 "[--module=FILE]\n";
    return 2;
}
