// The help and the complaints of every subcommand, as one table: what zts prints and the exit
// status for help, the version, mistakes of the command line and files that do not open.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.h"
#include "scratch_dir.h"

namespace {

using zts_test::CliRun;
using zts_test::RunZts;

const std::string kExample = std::string(ZTS_EXAMPLES_DIR) + "/world.zts";

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  ///< a text the standard output holds ("" for none at all)
    std::string err;  ///< a text standard error holds ("" for none at all)
};

CliRun RunWords(const std::vector<std::string>& args) {
    std::vector<const char*> words;
    for (const std::string& arg : args) words.push_back(arg.c_str());
    return RunZts(words);
}

TEST(CliUsage, HelpVersionMistakesAndFilesThatDoNotOpen) {
    const zts_test::ScratchDir dir;
    const std::string missing = dir.Str() + "/missing.zts";
    const std::string out = dir.Str() + "/out.tif";
    const std::string existing = dir.Write("existing.tif", "not written by zts");
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: zts <command> [arguments]", ""},
        {{"-h"}, 0, "  export ", ""},
        {{"help"}, 0, "  info ", ""},
        {{"help", "export"}, 0, "usage: zts export [options] FILE OUT", ""},
        {{"--version"}, 0, "zts ", ""},
        {{"formats", "--help"}, 0, "usage: zts formats\n", ""},
        {{"info", "--help"}, 0, "usage: zts info [options] FILE", ""},
        {{"export", "--help"}, 0, "--compress", ""},
        {{}, 2, "", "zts: A subcommand is required\nusage: zts <command> [arguments]\n"},
        {{"describe"}, 2, "", "usage: zts <command> [arguments]"},
        {{"formats", "extra"},
         2,
         "",
         "zts formats: The following argument was not expected: extra\nusage: zts formats\n"},
        {{"info"}, 2, "", "zts info: FILE is required\nusage: zts info [options] FILE\n"},
        {{"info", "a.zts", "b.zts"}, 2, "", "usage: zts info"},
        {{"info", "--depth", "a.zts"}, 2, "", "--depth"},
        {{"export", kExample}, 2, "", "zts export: OUT is required\n"},
        {{"export", "--compress", "jpeg", kExample, out}, 2, "", "--compress"},
        {{"export", "--threads", "0", kExample, out}, 2, "", "--threads"},
        {{"export", "--level", "x", kExample, out}, 2, "", "--level"},
        {{"info", missing}, 1, "", "zts info: cannot open \"" + missing + "\": "},
        {{"export", missing, out}, 1, "", "zts export: cannot open \"" + missing + "\": "},
        {{"export", kExample, existing},
         1,
         "",
         "zts export: \"" + existing + "\" exists; --overwrite replaces it\n"},
        {{"export", "--level", "4", kExample, out},
         1,
         "",
         "zts export: --level 4: \"" + kExample + "\" has levels 0 to 3\n"},
        {{"export", "--bbox", "1,2,3", kExample, out},
         1,
         "",
         "zts export: --bbox \"1,2,3\" is not WEST,SOUTH,EAST,NORTH in degrees\n"},
        {{"export", "--bbox", "10,5,5,6", kExample, out}, 1, "", "is no box of degrees"},
        {{"export", "--nodata", "1e40", kExample, out},
         1,
         "",
         "zts export: --nodata 1e+40 is no value of the file's pixel type\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE("zts" + line);
        const CliRun run = RunWords(c.args);
        EXPECT_EQ(run.status, c.status);
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
            // A failure to open or to run is one line; a mistake of the command line adds the
            // usage line.
            const size_t lines =
                static_cast<size_t>(std::count(run.err.begin(), run.err.end(), '\n'));
            EXPECT_EQ(lines, c.status == 2 ? 2u : 1u) << run.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
