// zts formats: the format description, read through the module's ztsInstance... functions as
// the host reads it. Everything the module hands out is freed with kmsc_HeapFree.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "kmsc_heap.h"
#include "krf_loader.h"
#include "ktxt.h"

namespace zts_cli {

namespace {

/// More entries than any format description has: a larger count is a fault of the module, and
/// the list is not read.
constexpr uint32_t kMaxEntries = 1024;

/// A host-heap list of texts that a module handed out; frees the entries it was told of and the
/// list itself.
class HostList {
  public:
    HostList() = default;
    ~HostList() {
        if (list_ == nullptr) return;
        for (uint32_t i = 0; i < count_; ++i) kmsc_HeapFree(list_[i]);
        kmsc_HeapFree(list_);
    }
    HostList(const HostList&) = delete;
    HostList& operator=(const HostList&) = delete;

    kchar*** Out() { return &list_; }
    void SetCount(uint32_t count) { count_ = count; }
    bool Empty() const { return list_ == nullptr; }

    /// The entries as UTF-8; false when the list or an entry is null.
    bool Texts(std::vector<std::string>& texts) const {
        if (list_ == nullptr) return false;
        for (uint32_t i = 0; i < count_; ++i) {
            if (list_[i] == nullptr) return false;
            texts.push_back(ktxt::tnarrow(list_[i]));
        }
        return true;
    }

  private:
    kchar** list_ = nullptr;
    uint32_t count_ = 0;
};

/// A host-heap flag block that a module handed out.
class HostFlags {
  public:
    HostFlags() = default;
    ~HostFlags() { kmsc_HeapFree(block_); }
    HostFlags(const HostFlags&) = delete;
    HostFlags& operator=(const HostFlags&) = delete;

    uint8_t** Out() { return &block_; }
    const uint8_t* Get() const { return block_; }

  private:
    uint8_t* block_ = nullptr;
};

/// Reads the description field by field into rows of (label, value); the first failure ends it
/// with a message naming the entry point.
class DescriptionReader {
  public:
    explicit DescriptionReader(const krf::FormatModule& module)
        : fn_(module.Fn()), prefix_(module.ShortName()), path_(module.Path()) {}

    bool Read() {
        rows_.emplace_back("module", path_);
        // The title count says how many formats the module serves; each of the four name lists
        // holds one entry per format.
        int32_t titleCount = 0;
        HostList titles;
        fn_.InstanceTitleListGet(&titleCount, titles.Out());
        if (titleCount < 1 || static_cast<uint32_t>(titleCount) > kMaxEntries) {
            titles.SetCount(0);
            return Fail("InstanceTitleListGet", "gave " + std::to_string(titleCount) + " titles");
        }
        const uint32_t formats = static_cast<uint32_t>(titleCount);
        titles.SetCount(formats);
        if (!AddList("title", "InstanceTitleListGet", titles)) return false;

        HostList templates;
        void* reserved = nullptr;
        fn_.InstanceTemplateListGet(templates.Out(), &reserved);
        templates.SetCount(formats);
        if (!AddList("template", "InstanceTemplateListGet", templates)) return false;

        HostList extensions;
        fn_.InstanceExtListGet(extensions.Out());
        extensions.SetCount(formats);
        if (!AddList("extension", "InstanceExtListGet", extensions)) return false;

        HostList shortNames;
        fn_.InstanceShortNameListGet(shortNames.Out());
        shortNames.SetCount(formats);
        if (!AddList("short name", "InstanceShortNameListGet", shortNames)) return false;

        if (!AddFlag("filter", "InstanceFilterFlagsGet", fn_.InstanceFilterFlagsGet)) return false;
        if (!AddFlag("is directory", "InstanceIsDirFlagsGet", fn_.InstanceIsDirFlagsGet)) {
            return false;
        }
        if (!AddFlag("masks", "InstanceSupportsMasks", fn_.InstanceSupportsMasks)) return false;

        if (!AddCountedList("pixel types", "InstancePixelTypesGet", fn_.InstancePixelTypesGet)) {
            return false;
        }
        if (!AddCountedList("layer types", "InstanceLayerTypesGet", fn_.InstanceLayerTypesGet)) {
            return false;
        }
        rows_.emplace_back("thread-safe", std::to_string(fn_.InstanceIsThreadsafe()));
        rows_.emplace_back("unicode", std::to_string(fn_.InstanceSupportsUnicode()));
        return true;
    }

    const std::vector<std::pair<std::string, std::string>>& Rows() const { return rows_; }
    const std::string& Failure() const { return failure_; }

  private:
    bool Fail(const char* function, const std::string& what) {
        failure_ = prefix_ + function + " " + what;
        return false;
    }

    bool AddList(const char* label, const char* function, const HostList& list) {
        std::vector<std::string> texts;
        if (!list.Texts(texts)) return Fail(function, "gave no list");
        std::string value;
        for (const std::string& text : texts) value += (value.empty() ? "" : " ") + text;
        rows_.emplace_back(label, value);
        return true;
    }

    bool AddCountedList(const char* label, const char* function,
                        int32_t (*get)(uint32_t*, kchar***)) {
        uint32_t count = 0;
        HostList list;
        get(&count, list.Out());
        if (count > kMaxEntries) {
            return Fail(function, "gave the count " + std::to_string(count));
        }
        list.SetCount(count);
        return AddList(label, function, list);
    }

    bool AddFlag(const char* label, const char* function, int32_t (*get)(uint8_t**)) {
        HostFlags flags;
        int32_t status = get(flags.Out());
        if (status != 0 || flags.Get() == nullptr) {
            return Fail(function, "failed (status " + std::to_string(status) + ")");
        }
        rows_.emplace_back(label, std::to_string(*flags.Get()));
        return true;
    }

    const krf::FormatFunctions& fn_;
    std::string prefix_;
    std::string path_;
    std::vector<std::pair<std::string, std::string>> rows_;
    std::string failure_;
};

}  // namespace

int RunFormats(const Args& args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        err << "zts formats: takes no arguments, not \"" << args.front() << "\"\n"
            << "usage: zts formats\n";
        return kExitUsage;
    }
    std::shared_ptr<krf::FormatModule> module;
    try {
        module = krf::FormatModule::Load("zts");
    } catch (const krf::LoadError& e) {
        err << "zts formats: " << e.what() << "\n";
        return kExitFailure;
    }
    DescriptionReader reader(*module);
    if (!reader.Read()) {
        err << "zts formats: " << reader.Failure() << "\n";
        return kExitFailure;
    }
    for (const auto& row : reader.Rows()) {
        std::string label = row.first + ":";
        label.resize(std::max<size_t>(label.size() + 1, 14), ' ');
        out << label << row.second << "\n";
    }
    return kExitOk;
}

}  // namespace zts_cli
