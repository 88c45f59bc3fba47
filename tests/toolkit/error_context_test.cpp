// The error context: recording, checking and reporting.

#include <gtest/gtest.h>

#include <string>

#include "kerrexception.h"
#include "kmsc_heap.h"
#include "report_capture.h"

namespace {

using zts_test::ReportCapture;

TEST(ErrorContext, CheckRaisesTheFirstRecordedFailureWithTheContextAndLine) {
    ReportCapture capture;
    KerrException err("georef.cpp", "Operation");
    EXPECT_NO_THROW(err.Check(10)) << "nothing recorded yet";

    // Two failures go into the same report and the check below expects the text of this one, so a
    // later record must not replace an earlier one.
    kerr_ReportError(err.ErrorReport(), "first cause");
    kerr_ReportError(err.ErrorReport(), "a consequence");
    EXPECT_EQ(kerr_HasError(err.ErrorReport()), 1);
    try {
        err.Check(42);
        // FAIL() returns from the test rather than throwing, so the catch below sees only what
        // Check raised.
        FAIL() << "Check did not raise the recorded failure";
    } catch (const KaldoLog::Exception& e) {
        EXPECT_EQ(e.Message(), "first cause");
        EXPECT_EQ(e.Line(), 42);
        EXPECT_EQ(e.File(), "georef.cpp");
        EXPECT_EQ(e.Function(), "Operation");
    }
    // Raising empties the report, which is why the same context can be checked again on the next
    // line without throwing.
    EXPECT_EQ(kerr_HasError(err.ErrorReport()), 0) << "the check clears the report";
    EXPECT_NO_THROW(err.Check(43));
    EXPECT_EQ(capture.Count(), 0u) << "raising is not reporting";
}

TEST(ErrorContext, EveryLogSendsExactlyOneReport) {
    struct Case {
        const char* name;
        void (*log)(KerrException&);
        int32_t line;
        std::string message;
    };
    const Case cases[] = {
        {"exception", [](KerrException& e) { e.Log(7, KaldoLog::Exception("tile 3,4 missing")); },
         7, "tile 3,4 missing"},
        {"text", [](KerrException& e) { e.Log(-8, "bad lexical cast"); }, -8, "bad lexical cast"},
        {"null text", [](KerrException& e) { e.Log(9, static_cast<const char*>(nullptr)); }, 9, ""},
        {"text that is not printable UTF-8",
         [](KerrException& e) {
             // The explicit length of 15 carries the text past its embedded zero; built from the
             // bare literal, the string would end after the six units of "tiles/".
             e.Log(10, KaldoLog::Exception(std::string("tiles/\0/Z\xFCrich\n", 15)));
         },
         10, "tiles/\\u0000/Z\\xFCrich\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh capture, declared before the context, so the context is destroyed
        // while its capture is still in place.
        ReportCapture capture;
        KerrException err("layermethods.cpp", "ztsLayerRasterRead");
        c.log(err);
        auto reports = capture.Reports();
        // An assertion that ends the test, because the lines below index reports[0].
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].file, "layermethods.cpp");
        EXPECT_EQ(reports[0].function, "ztsLayerRasterRead");
        EXPECT_EQ(reports[0].line, c.line);
        EXPECT_EQ(reports[0].message, c.message);
        EXPECT_EQ(err.ReportCount(), 1);
    }
    // The bare form names the place alone; whatever text it adds, it is one report.
    ReportCapture capture;
    KerrException err("f.cpp", "ztsFileClose");
    err.Log(11);
    auto reports = capture.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].file, "f.cpp");
    EXPECT_EQ(reports[0].function, "ztsFileClose");
    EXPECT_EQ(reports[0].line, 11);
}

// A freeing call that takes an error report, as the projection package's do.
void FreeRecord(void* record, Kerr_ErrorReport* err) {
    // The block is released first and the failure recorded afterwards, so the caller is left with
    // a failure in its report but nothing to free.
    kmsc_HeapFree(record);
    kerr_ReportError(err, "record was already released");
}

TEST(ErrorContext, AContextWithoutTextsOnlyPassedToAFreeingCallReportsNothing) {
    ReportCapture capture;
    {
        // The inner scope destroys the context, with its recorded failure never checked, before
        // the count is read; neither recording nor destruction may send a report.
        KerrException err;
        FreeRecord(kmsc_HeapCalloc(1, 16), err.ErrorReport());
    }
    EXPECT_EQ(capture.Count(), 0u);
}

TEST(ErrorContext, ANullErrorReportRecordsNothing) {
    // Recording into a null report must be harmless, since callers may pass none; asking it for a
    // failure then answers 0.
    kerr_ReportError(nullptr, "lost");
    EXPECT_EQ(kerr_HasError(nullptr), 0);
}

TEST(ErrorContext, ACaptureRestoresTheSinkItReplaced) {
    ReportCapture outer;
    {
        ReportCapture inner;
        // While both captures live, the newer one receives the report. Its destructor must put the
        // outer one back, or the second Emit would be missing from outer.
        KaldoLog::Emit(KaldoLog::Report{"a", "b", 1, "inner"});
        EXPECT_EQ(inner.Count(), 1u);
    }
    KaldoLog::Emit(KaldoLog::Report{"a", "b", 2, "outer"});
    auto reports = outer.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "outer");
}

}  // namespace
