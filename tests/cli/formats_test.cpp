// The command-line host, run in-process: its usage, its exit statuses and the output of
// zts formats.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "commands.h"
#include "module_file.h"
#include "scoped_environment.h"
#include "scratch_dir.h"

namespace {

using zts_test::CliRun;
using zts_test::RunZts;

// Compares the whole output, so order, labels and spacing count. The host prints its own words for
// the module's codes: u1 becomes 1-bit, s8 becomes Int8 and athematic becomes continuous.
TEST(Cli, FormatsPrintsTheDescriptionReadThroughTheModule) {
    const CliRun run = RunZts({"formats"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "module:          " + zts_test::BuiltModulePath() +
                           "\n"
                           "title:           Zorvan Terrain Service\n"
                           "file pattern:    *.zts\n"
                           "extension:       .zts\n"
                           "short name:      zts\n"
                           "in file filters: yes\n"
                           "opens folders:   no\n"
                           "masks:           yes\n"
                           "pixel types:     1-bit, 2-bit, 4-bit, Byte, Int8, UInt16, Int16, "
                           "UInt32, Int32, Float32, Float64\n"
                           "layer types:     continuous\n"
                           "thread-safe:     yes\n"
                           "unicode names:   yes\n");
}

TEST(Cli, ALoadFailurePrintsTheLoadersMessageAndExitsWithOne) {
    const zts_test::ScratchDir empty;
    const std::string folder = empty.Str();
    // Points the search at an empty folder, so that the module cannot be found.
    zts_test::ScopedEnvironment path("KALDO_RASTER_FORMATS_PATH", folder);
    const CliRun run = RunZts({"formats"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 matches at the very start or not at all, which makes this a "starts
    // with" test. The text stops after "zts" because the file's suffix differs between platforms.
    EXPECT_EQ(run.err.rfind("zts formats: raster-format module \"zts", 0), 0u) << run.err;
    // The message must also name the folder searched, which shows that the loader's own text came
    // through.
    EXPECT_NE(run.err.find(folder), std::string::npos) << run.err;
}

}  // namespace
