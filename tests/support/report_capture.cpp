/*
 * Collects log reports in a vector while a capture is installed as the log sink, with a mutex so
 * that reporting threads and the test can overlap. Readers get copies. Host-heap text lists are
 * converted and freed by the count the test has set.
 */
#include "report_capture.h"

#include <utility>

#include "kmsc_heap.h"

namespace zts_test {

ReportCapture::ReportCapture() : ReportCapture(Observer()) {}

ReportCapture::ReportCapture(Observer observer) : observer_(std::move(observer)) {
    previous_ = KaldoLog::SetSink([this](const KaldoLog::Report& report) { Record(report); });
}

ReportCapture::~ReportCapture() {
    // The replaced sink goes back here, so nested captures must end in reverse order.
    KaldoLog::SetSink(std::move(previous_));
}

void ReportCapture::Record(const KaldoLog::Report& report) {
    // The observer runs before the lock is taken, so it may call Count or Reports, which do not
    // yet include this report.
    if (observer_) observer_(report);
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
}

std::vector<KaldoLog::Report> ReportCapture::Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

size_t ReportCapture::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
}

void ReportCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
}

HostTextList::~HostTextList() {
    if (list_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i) kmsc_HeapFree(list_[i]);
    kmsc_HeapFree(list_);
}

std::vector<std::u16string> HostTextList::Texts() const {
    std::vector<std::u16string> texts;
    if (list_ == nullptr) return texts;
    for (size_t i = 0; i < count_; ++i) texts.push_back(ktxt::twiden(list_[i]));
    return texts;
}

}  // namespace zts_test
