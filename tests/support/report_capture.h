// Test helpers around the host's log and heap.
//
// ReportCapture installs a log sink for its lifetime that records every KaldoLog::Report (the
// sink it replaced is restored at its end), so that a test can assert exactly which reports an
// operation sent. HostTextList frees a host-heap list of texts as the host does.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kaldolog.h"
#include "ktxt.h"

namespace zts_test {

class ReportCapture {
  public:
    /// Called inside the sink for every report, on the reporting thread, before it is
    /// recorded: the place to look at state that only holds at the moment of the report.
    using Observer = std::function<void(const KaldoLog::Report&)>;

    ReportCapture();
    explicit ReportCapture(Observer observer);
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    /// The reports recorded so far, in the order they were sent.
    std::vector<KaldoLog::Report> Reports() const;
    size_t Count() const;
    /// Forgets the reports recorded so far.
    void Clear();

  private:
    void Record(const KaldoLog::Report& report);

    Observer observer_;
    mutable std::mutex mutex_;
    std::vector<KaldoLog::Report> reports_;
    KaldoLog::Sink previous_;
};

/// A host-heap list of `count` texts, as the raster-format functions hand them out: frees each
/// entry and the list with kmsc_HeapFree at its end.
class HostTextList {
  public:
    HostTextList() = default;
    ~HostTextList();
    HostTextList(const HostTextList&) = delete;
    HostTextList& operator=(const HostTextList&) = delete;

    /// The output argument for the list.
    kchar*** Out() { return &list_; }
    /// How many entries to free (and to read with Texts()).
    void SetCount(size_t count) { count_ = count; }
    kchar** Get() const { return list_; }
    /// The entries as wide strings; a null entry gives an empty one.
    std::vector<std::u16string> Texts() const;

  private:
    kchar** list_ = nullptr;
    size_t count_ = 0;
};

}  // namespace zts_test
