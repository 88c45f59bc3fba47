// The entry frame, compiled from the plug-in's header: one report per caught failure, with the
// frame's line, the export name and the message, after the floating-point state was reset.

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kerrexception.h"
#include "report_capture.h"
#include "ztsentryframe.h"

namespace {

enum class Fault { kNone, kHostException, kStandardException, kInt, kRecordedAndChecked };

int32_t g_frameLine = 0;

/// An entry point with the frame around work that sets a non-default rounding mode and then
/// fails as asked.
int32_t EntryPoint(Fault fault) {
    int32_t result = -1;
    auto work = [&](KerrException& err) {
        if (fault != Fault::kNone) std::fesetround(FE_UPWARD);
        switch (fault) {
            case Fault::kNone:
                break;
            case Fault::kHostException:
                throw KaldoLog::Exception("tile 3,4 of level 2 is damaged");
            case Fault::kStandardException:
                throw std::out_of_range("block index out of range");
            case Fault::kInt:
                throw 42;
            case Fault::kRecordedAndChecked:
                kerr_ReportError(err.ErrorReport(), "recorded by a host function");
                err.Check(__LINE__);
                break;
        }
        result = 0;
    };
    g_frameLine = __LINE__ + 1;
    ZTS_ENTRY_FRAME("ztsLayerRasterRead", work);
    return result;
}

/// The message of a bare report, the form used for a thrown value that is no exception.
std::string BareMessage() {
    zts_test::ReportCapture capture;
    KerrException err("f", "g");
    err.Log(1);
    return capture.Reports().at(0).message;
}

TEST(EntryFrame, EachCaughtFailureGivesOneReportAfterTheFloatingPointReset) {
    struct Case {
        const char* name;
        Fault fault;
        std::string message;
    };
    const Case cases[] = {
        {"host exception", Fault::kHostException, "tile 3,4 of level 2 is damaged"},
        {"standard exception", Fault::kStandardException, "block index out of range"},
        {"thrown int", Fault::kInt, BareMessage()},
        {"recorded and checked", Fault::kRecordedAndChecked, "recorded by a host function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int roundingAtReport = -1;
        zts_test::ReportCapture capture(
            [&](const KaldoLog::Report&) { roundingAtReport = std::fegetround(); });
        EXPECT_EQ(EntryPoint(c.fault), -1);
        const int roundingAfter = std::fegetround();
        std::fesetround(FE_TONEAREST);

        const auto reports = capture.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].file, __FILE__);
        EXPECT_EQ(reports[0].function, "ztsLayerRasterRead");
        EXPECT_EQ(reports[0].line, g_frameLine) << "the line of the frame, not of the throw";
        EXPECT_EQ(reports[0].message, c.message);
        EXPECT_EQ(roundingAtReport, FE_TONEAREST) << "_fpreset runs before the report";
        EXPECT_EQ(roundingAfter, FE_TONEAREST);
    }
}

TEST(EntryFrame, WorkThatSucceedsReportsNothing) {
    zts_test::ReportCapture capture;
    EXPECT_EQ(EntryPoint(Fault::kNone), 0);
    EXPECT_EQ(capture.Count(), 0u);
}

}  // namespace
