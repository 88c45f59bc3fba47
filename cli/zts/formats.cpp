// zts formats: the format description, read through the module's ztsInstance... functions as
// the host reads it, in a GIS user's words: GDAL's data type names, "continuous" for the
// module's one layer type, flags as yes or no. Everything the module hands out is freed with
// kmsc_HeapFree.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "action.h"
#include "hostheap.h"
#include "kmsc_heap.h"
#include "krf_loader.h"
#include "session.h"
#include "ktxt.h"

namespace zts_cli {

namespace {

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
        HostTextList titles;
        fn_.InstanceTitleListGet(&titleCount, titles.Out());
        if (titleCount < 1 || static_cast<uint32_t>(titleCount) > kMaxEntries) {
            return Fault("InstanceTitleListGet", "gave " + std::to_string(titleCount) + " titles");
        }
        const uint32_t formats = static_cast<uint32_t>(titleCount);
        titles.SetCount(formats);
        if (!AddList("title", "InstanceTitleListGet", titles)) return false;

        HostTextList templates;
        void* reserved = nullptr;
        fn_.InstanceTemplateListGet(templates.Out(), &reserved);
        templates.SetCount(formats);
        if (!AddList("file pattern", "InstanceTemplateListGet", templates)) return false;

        HostTextList extensions;
        fn_.InstanceExtListGet(extensions.Out());
        extensions.SetCount(formats);
        if (!AddList("extension", "InstanceExtListGet", extensions)) return false;

        HostTextList shortNames;
        fn_.InstanceShortNameListGet(shortNames.Out());
        shortNames.SetCount(formats);
        if (!AddList("short name", "InstanceShortNameListGet", shortNames)) return false;

        if (!AddFlag("in file filters", "InstanceFilterFlagsGet", fn_.InstanceFilterFlagsGet)) {
            return false;
        }
        if (!AddFlag("opens folders", "InstanceIsDirFlagsGet", fn_.InstanceIsDirFlagsGet)) {
            return false;
        }
        if (!AddFlag("masks", "InstanceSupportsMasks", fn_.InstanceSupportsMasks)) return false;

        if (!AddCountedList("pixel types", "InstancePixelTypesGet", fn_.InstancePixelTypesGet,
                            PixelTypeWords)) {
            return false;
        }
        if (!AddCountedList("layer types", "InstanceLayerTypesGet", fn_.InstanceLayerTypesGet,
                            LayerTypeWords)) {
            return false;
        }
        rows_.emplace_back("thread-safe", YesNo(fn_.InstanceIsThreadsafe()));
        rows_.emplace_back("unicode names", YesNo(fn_.InstanceSupportsUnicode()));
        return true;
    }

    const std::vector<std::pair<std::string, std::string>>& Rows() const { return rows_; }
    const std::string& Failure() const { return failure_; }

  private:
    /// Keeps what the module's function did wrong as the failure; false.
    bool Fault(const char* function, const std::string& what) {
        failure_ = prefix_ + function + " " + what;
        return false;
    }

    /// A flag or an answer of the module, 0 or not.
    static std::string YesNo(int64_t value) { return value != 0 ? "yes" : "no"; }

    /// The list's texts, each in the words `words` gives, joined with ", ".
    bool AddList(const char* label, const char* function, const HostTextList& list,
                 std::string (*words)(const std::string&) = nullptr) {
        std::vector<std::string> texts;
        if (!list.Texts(texts)) return Fault(function, "gave no list");
        std::string value;
        for (const std::string& text : texts) {
            value += (value.empty() ? "" : ", ") + (words != nullptr ? words(text) : text);
        }
        rows_.emplace_back(label, value);
        return true;
    }

    bool AddCountedList(const char* label, const char* function,
                        int32_t (*get)(uint32_t*, kchar***),
                        std::string (*words)(const std::string&)) {
        uint32_t count = 0;
        HostTextList list;
        get(&count, list.Out());
        if (count > kMaxEntries) {
            return Fault(function, "gave the count " + std::to_string(count));
        }
        list.SetCount(count);
        return AddList(label, function, list, words);
    }

    bool AddFlag(const char* label, const char* function, int32_t (*get)(uint8_t**)) {
        HostBytes flags;
        int32_t status = get(flags.Out());
        if (status != 0 || flags.Get() == nullptr) {
            return Fault(function, "failed (status " + std::to_string(status) + ")");
        }
        rows_.emplace_back(label, YesNo(*flags.Get()));
        return true;
    }

    const krf::FormatFunctions& fn_;
    std::string prefix_;
    std::string path_;
    std::vector<std::pair<std::string, std::string>> rows_;
    std::string failure_;
};

/// zts formats: loads the zts module and prints the format description it gives.
int RunFormats(std::ostream& out, std::ostream& err) {
    const std::shared_ptr<krf::FormatModule> module = LoadModule("formats", err);
    if (!module) return kExitFailure;
    DescriptionReader reader(*module);
    if (!reader.Read()) return Fail(err, "formats", reader.Failure());
    for (const auto& row : reader.Rows()) {
        std::string label = row.first + ":";
        label.resize(std::max<size_t>(label.size() + 1, 17), ' ');
        out << label << row.second << "\n";
    }
    return kExitOk;
}

}  // namespace

void DeclareFormats(CLI::App& zts, Action& action) {
    CLI::App* formats =
        zts.add_subcommand("formats", "print the format description of the zts module");
    formats->callback([&action] { action = RunFormats; });
}

}  // namespace zts_cli
