// Node paths and file-node lists: the names the plug-in makes and reads, round trips of awkward
// files and components, and every failure reported into the error context.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kerrexception.h"
#include "kfnp.h"
#include "ktxt.h"

namespace {

// Narrows a wide text for traces and failure messages.
std::string N(const std::u16string& text) {
    return ktxt::tnarrow(text);
}

/// The text in a block of exactly its size, so that a read past its zero is caught by the
/// address sanitizer.
class ExactText {
  public:
    // The terminating zero becomes the last element, and shrink_to_fit asks for the spare capacity
    // left by push_back to be dropped. For "a" the block is two units long, so reading a third
    // leaves it.
    explicit ExactText(const std::u16string& text) : units_(text.begin(), text.end()) {
        units_.push_back(0);
        units_.shrink_to_fit();
    }
    const kchar* get() const { return units_.data(); }

  private:
    std::vector<kchar> units_;
};

/// The components of a name, read as the plug-in reads a layer name.
std::vector<std::u16string> Components(const kchar* name) {
    // The context is local, so a failure in any call is raised as an exception out of this
    // function instead of returning a partial list.
    KerrException err("node_path_test", "Components");
    std::vector<std::u16string> out;
    int32_t n = kfnp_NodePathLength(name, err.ErrorReport());
    err.Check(__LINE__);
    for (int32_t i = 0; i < n; ++i) {
        KtxtTextU c(kfnp_NodePathGet(name, 4096, i, err.ErrorReport()));
        // Checked before the text is used: a null answer with a failure recorded must not pass as
        // an empty component.
        err.Check(__LINE__);
        out.push_back(c.str());
    }
    return out;
}

/// The name of a reduced level, made exactly as the plug-in makes it.
std::u16string ReducedLevelName(const std::u16string& file, const std::u16string& component,
                                KerrException& err) {
    const kchar* root = kfnp_NodePathRoot();
    KtxtTextU p1(kfnp_NodePathSet(root, u"Elevation", 384, 0, err.ErrorReport()));
    err.Check(__LINE__);
    KtxtTextU p2(kfnp_NodePathSet(p1, component.c_str(), 384, 1, err.ErrorReport()));
    err.Check(__LINE__);
    // The empty list is the starting point. Setting a file takes component index -1; the failure
    // cases below show 0 being refused.
    KtxtTextU l1(kfnp_FileNodeListSet(u"", file.c_str(), KFNP_PART_FILE, 0, -1, err.ErrorReport()));
    err.Check(__LINE__);
    KtxtTextU l2(kfnp_FileNodeListSet(l1, p2, KFNP_PART_NODEPATH, 0, 0, err.ErrorReport()));
    err.Check(__LINE__);
    return l2.str();
}

// Many of these hold the characters the syntax itself uses, namely the colon, both angle brackets
// and the backslash, at the start, at the end or alone. They come back unchanged only if writing
// and reading agree on the escapes; the last one would otherwise read as a node path of two
// components.
const std::u16string kAwkwardFiles[] = {
    u"C:\\data\\world (1).zts",
    u"\\\\server\\share\\terrain\\world.zts",
    u"\\\\?\\C:\\very\\long\\path.zts",
    u"/home/ana/terrain maps/\u00e9l\u00e9vation.zts",
    u"D:",
    u"relative/a:b:c.zts",
    u"odd<name>with>brackets<.zts",
    u"trailing\\",
    u">",
    u"<",
    u"\\>",
    u"\u65e5\u672c/\u5730\u5f62 \U0001F5FA.zts",
    u"  spaced  .zts",
    u"Elevation:_ss_4_",
};

TEST(NodePath, ReducedLevelNameCarriesAnyFileAndReadsBackAsThePluginReadsIt) {
    for (const std::u16string& file : kAwkwardFiles) {
        SCOPED_TRACE(N(file));
        KerrException err("node_path_test", "ReducedLevelName");
        const std::u16string name = ReducedLevelName(file, u"_ss_4_", err);
        // The whole name, file included, is handed over in this exact block, so each reader below
        // must find its end by the zero alone.
        const ExactText exact(name);

        // The calls of the plug-in's layer-name decoding, on the whole name.
        EXPECT_EQ(kfnp_NodePathLength(exact.get(), err.ErrorReport()), 2);
        KtxtTextU first(kfnp_NodePathGet(exact.get(), 256, 0, err.ErrorReport()));
        // Index -1 counts from the end; with two components it names the same one as index 1.
        KtxtTextU last(kfnp_NodePathGet(exact.get(), 256, -1, err.ErrorReport()));
        KtxtTextU second(kfnp_NodePathGet(exact.get(), 256, 1, err.ErrorReport()));
        // One check covers all the calls above, since a failure stays in the report until it is
        // checked. It ends the test before the texts are compared.
        ASSERT_EQ(kerr_HasError(err.ErrorReport()), 0);
        EXPECT_EQ(first.str(), u"Elevation");
        EXPECT_EQ(last.str(), u"_ss_4_");
        EXPECT_EQ(second.str(), u"_ss_4_");

        // The file comes back exactly; so do the components of the name's node path alone.
        KtxtTextU back(kfnp_FileNodeListGetFile(exact.get(), err.ErrorReport()));
        KtxtTextU nodePath(kfnp_FileNodeListGetNodePath(exact.get(), err.ErrorReport()));
        ASSERT_EQ(kerr_HasError(err.ErrorReport()), 0);
        EXPECT_EQ(back.str(), file);
        EXPECT_EQ(Components(nodePath), (std::vector<std::u16string>{u"Elevation", u"_ss_4_"}));
    }
}

TEST(NodePath, ComponentsRoundTripInPathsAndLists) {
    // Empty components matter here: {"", ""} is written as ":" and {"a", "", "b"} as "a::b", so
    // the separators alone must keep the number and the places of the components.
    const std::vector<std::vector<std::u16string>> lists = {
        {u"Elevation"},
        {u"Elevation", u"_ss_8_", u"Mask"},
        {u"", u"x"},
        {u"x", u""},
        {u"", u""},
        {u"a", u"", u"b"},
        {u"a:b", u"<c>", u"d\\e", u"\\:<>"},
        {u"\\"},
        {u":"},
        {u"<"},
        {u"  ", u" (1) "},
        {u"\u00e9l\u00e9vation", u"\U0001F5FA", u"\u5730\u5f62"},
    };
    for (const auto& components : lists) {
        std::string trace;
        for (const auto& c : components) trace += "[" + N(c) + "]";
        SCOPED_TRACE(trace);
        KerrException err("node_path_test", "RoundTrip");
        // Built component by component: appended in order, the first set last, since a path
        // cannot hold a lone empty component on the way.
        KtxtTextU path(kfnp_NodePathSet(kfnp_NodePathRoot(), u"first", 4096, 0, err.ErrorReport()));
        err.Check(__LINE__);
        // Starts at 1 because "first" already stands at index 0. Index i equals the number of
        // components so far, which makes each call an append.
        for (size_t i = 1; i < components.size(); ++i) {
            // The old text is read by the call before the assignment frees it, so passing path and
            // assigning to it in one statement is sound.
            path = kfnp_NodePathSet(path, components[i].c_str(), 4096, static_cast<int32_t>(i),
                                    err.ErrorReport());
            err.Check(__LINE__);
        }
        // Replaces the placeholder. For {"", "x"} the path goes from "first:x" to ":x".
        path = kfnp_NodePathSet(path, components[0].c_str(), 4096, 0, err.ErrorReport());
        err.Check(__LINE__);
        const ExactText exact(path.str());
        EXPECT_EQ(Components(exact.get()), components);
        // Reads the same components from the end: with three of them, -1 is the one at 2 and -3
        // the one at 0.
        for (size_t k = 1; k <= components.size(); ++k) {
            KtxtTextU fromEnd(
                kfnp_NodePathGet(exact.get(), 4096, -static_cast<int32_t>(k), err.ErrorReport()));
            EXPECT_EQ(fromEnd.str(), components[components.size() - k]) << "index -" << k;
        }

        // A null list starts a new one, just as the empty text does in ReducedLevelName.
        KtxtTextU list(kfnp_FileNodeListSet(nullptr, u"C:\\x (2).zts", KFNP_PART_FILE, 0, -1,
                                            err.ErrorReport()));
        err.Check(__LINE__);
        KtxtTextU full(
            kfnp_FileNodeListSet(list, path, KFNP_PART_NODEPATH, 0, 0, err.ErrorReport()));
        err.Check(__LINE__);
        EXPECT_EQ(Components(full), components);
        KtxtTextU nodePath(kfnp_FileNodeListGetNodePath(full, err.ErrorReport()));
        err.Check(__LINE__);
        // Compares the escaped texts, not only the components, so the node path must come out of
        // the list exactly as it went in.
        EXPECT_EQ(nodePath.str(), path.str());
    }
}

TEST(NodePath, SetReplacesAppendsAndKeepsTheFileOfAList) {
    KerrException err("node_path_test", "Set");
    struct Case {
        std::u16string path;
        int32_t index;
        std::u16string expected;
    };
    // In "a:b:c" the index 1 replaces b, -1 replaces c and -3 replaces a, while 3, the number of
    // components, appends. A leading file in angle brackets is not counted and stays as it is.
    const Case cases[] = {
        {u"a:b:c", 1, u"a:X:c"},      {u"a:b:c", -1, u"a:b:X"}, {u"a:b:c", -3, u"X:b:c"},
        {u"a:b:c", 3, u"a:b:c:X"},    {u"", 0, u"X"},           {u"<f.zts>a", 0, u"<f.zts>X"},
        {u"<f.zts>", 0, u"<f.zts>X"},
    };
    for (const Case& c : cases) {
        KtxtTextU result(kfnp_NodePathSet(c.path.c_str(), u"X", 64, c.index, err.ErrorReport()));
        err.Check(__LINE__);
        EXPECT_EQ(result.str(), c.expected) << N(c.path) << " at " << c.index;
    }

    // Setting a node path into a list from a component on keeps the components before it; a
    // file-node list given as the node path gives its node path only.
    KtxtTextU kept(kfnp_FileNodeListSet(u"<f.zts>Elevation:Mask", u"_ss_2_:Mask",
                                        KFNP_PART_NODEPATH, 0, 1, err.ErrorReport()));
    err.Check(__LINE__);
    // Component 1 keeps Elevation and replaces everything from Mask on by both components of the
    // new path, so the result is one longer than before.
    EXPECT_EQ(kept.str(), u"<f.zts>Elevation:_ss_2_:Mask");
    KtxtTextU fromList(kfnp_FileNodeListSet(u"<f.zts>", u"<other.zts>Elevation", KFNP_PART_NODEPATH,
                                            0, 0, err.ErrorReport()));
    err.Check(__LINE__);
    EXPECT_EQ(fromList.str(), u"<f.zts>Elevation");
    // Setting the file keeps the node path.
    KtxtTextU moved(kfnp_FileNodeListSet(u"<f.zts>Elevation", u"g.zts", KFNP_PART_FILE, 0, -1,
                                         err.ErrorReport()));
    err.Check(__LINE__);
    EXPECT_EQ(moved.str(), u"<g.zts>Elevation");
}

TEST(NodePath, MissingComponentsAreNoFailure) {
    KerrException err("node_path_test", "Missing");
    // One component can be read only at 0 and -1, so 1 and -2 are the nearest misses. INT32_MIN
    // has no positive counterpart in 32 bits, so simply negating it would overflow.
    for (int32_t index : {1, 2, -2, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(kfnp_NodePathGet(u"Elevation", 256, index, err.ErrorReport()), nullptr) << index;
    }
    EXPECT_EQ(kfnp_NodePathGet(kfnp_NodePathRoot(), 256, 0, err.ErrorReport()), nullptr);
    EXPECT_EQ(kfnp_NodePathGet(kfnp_NodePathRoot(), 256, -1, err.ErrorReport()), nullptr);
    EXPECT_EQ(kfnp_NodePathLength(kfnp_NodePathRoot(), err.ErrorReport()), 0);
    // A list with a file and no node path is well formed and has zero components; the doubled
    // backslash is the escape for one.
    EXPECT_EQ(kfnp_NodePathLength(u"<C:\\\\f.zts>", err.ErrorReport()), 0);
    EXPECT_EQ(kfnp_FileNodeListGetFile(u"Elevation", err.ErrorReport()), nullptr);
    // The answer for a missing component is null, the same as for a failure. Only the report tells
    // them apart, so a caller has to look there before taking null to mean absent.
    EXPECT_EQ(kerr_HasError(err.ErrorReport()), 0);
}

TEST(NodePath, LimitsCountCodeUnitsOfTheComponentOrTheResult) {
    KerrException err("node_path_test", "Limits");
    // "a\:b" is the component a:b, three code units.
    KtxtTextU fits(kfnp_NodePathGet(u"x:a\\:b", 3, 1, err.ErrorReport()));
    // The limit of 3 equals the length of the component without its escape, although it takes four
    // units in the path. The terminating zero is not counted.
    err.Check(__LINE__);
    EXPECT_EQ(fits.str(), u"a:b");
    // The result "x:a\:b" is six code units.
    KtxtTextU set(kfnp_NodePathSet(u"x", u"a:b", 6, 1, err.ErrorReport()));
    // Setting counts the whole escaped result, not the component: x, the separator, a, the
    // backslash, the colon and b make six. A limit equal to the length is still enough.
    err.Check(__LINE__);
    EXPECT_EQ(set.str(), u"x:a\\:b");
}

TEST(NodePath, LongPathsAreReadWithoutRecursion) {
    KerrException err("node_path_test", "Long");
    // A million separators divide 1,000,001 empty components; one stack frame for each would risk
    // exhausting the stack.
    std::u16string many(1000000, u':');
    EXPECT_EQ(kfnp_NodePathLength(many.c_str(), err.ErrorReport()), 1000001);
    std::u16string escapes;
    // The path is 200,000 units long but is a single component of 100,000 colons, which exactly
    // meets the limit passed below.
    for (int i = 0; i < 100000; ++i) escapes += u"\\:";
    KtxtTextU one(kfnp_NodePathGet(escapes.c_str(), 100000, 0, err.ErrorReport()));
    err.Check(__LINE__);
    EXPECT_EQ(one.str(), std::u16string(100000, u':'));
}

TEST(NodePath, FailuresAreRecordedAndGiveMinusOneOrNull) {
    // One row of the table: the text is the path or list the call reads, and the message need only
    // occur somewhere in the recorded one.
    struct Case {
        const char* name;
        std::u16string text;  // handed over in a block of exactly its size
        // The call; true when it answered -1 or null.
        std::function<bool(const kchar*, Kerr_ErrorReport*)> call;
        const char* message;  // a part of the recorded message
    };
    auto length = [](const kchar* t, Kerr_ErrorReport* e) {
        return kfnp_NodePathLength(t, e) == -1;
    };
    // Each builder returns a lambda that captures by value, because its own parameters are gone by
    // the time the case runs. The texts passed as pointers are literals, so they outlive the
    // table.
    auto get = [](int32_t max, int32_t index) {
        return [=](const kchar* t, Kerr_ErrorReport* e) {
            return kfnp_NodePathGet(t, max, index, e) == nullptr;
        };
    };
    auto set = [](const kchar* component, int32_t max, int32_t index) {
        return [=](const kchar* t, Kerr_ErrorReport* e) {
            return kfnp_NodePathSet(t, component, max, index, e) == nullptr;
        };
    };
    auto listSet = [](const kchar* text, int32_t parts, int32_t entry, int32_t component) {
        return [=](const kchar* list, Kerr_ErrorReport* e) {
            return kfnp_FileNodeListSet(list, text, parts, entry, component, e) == nullptr;
        };
    };
    const int32_t file = KFNP_PART_FILE;
    const int32_t nodes = KFNP_PART_NODEPATH;
    // Some numbers: in "Elev\ation" the backslash is at position 4, counted from 0. "Elevation"
    // has nine units against a limit of 5. "Elevation:_ss_4_" has 16 against 15. Two components
    // allow an append at 2, so 3 would leave a gap, and -3 lies before the first. The parts value
    // 0x1FF is reported as 511.
    const Case cases[] = {
        {"escape at the end", u"Elevation\\", length, "kfnp_NodePathLength: malformed node path"},
        {"escape of a plain character", u"Elev\\ation", length, "takes no escape at position 4"},
        {"unescaped '<' inside", u"a<b", length, "unescaped '<'"},
        {"unescaped '>'", u"a>", length, "unescaped '>'"},
        {"file not closed", u"<C:\\\\x.zts", length, "not closed"},
        {"escape at the end of the file", u"<C:\\", length, "'\\' at the end"},
        {"escape in the file of a plain character", u"<C:\\x>a", length, "takes no escape"},
        {"empty file", u"<>Elevation", length, "the file is empty"},
        {"malformed in the node path of a list", u"<f>a\\b", get(256, 0), "kfnp_NodePathGet"},
        {"component over the limit", u"Elevation:_ss_4_", get(5, 0), "over the limit of 5"},
        {"negative limit", u"a", get(-1, 0), "negative"},
        {"result over the limit", u"Elevation", set(u"_ss_4_", 15, 1), "over the limit of 15"},
        {"index beyond an append", u"a:b", set(u"x", 64, 3), "index 3 is out of range"},
        {"negative index before the first", u"a:b", set(u"x", 64, -3), "out of range"},
        {"replacing the last of none", u"", set(u"x", 64, -1), "out of range"},
        {"a lone empty component", u"", set(u"", 64, 0), "only component"},
        {"set into malformed", u"a\\", set(u"x", 64, 0), "malformed"},
        {"no component", u"a", set(nullptr, 64, 0), "no component"},
        {"entry other than 0", u"", listSet(u"f.zts", file, 1, -1), "entry 1"},
        {"unknown parts", u"", listSet(u"f.zts", 0x1FF, 0, -1), "parts 511"},
        {"file with a component index", u"", listSet(u"f.zts", file, 0, 0), "must be -1"},
        {"empty file path", u"", listSet(u"", file, 0, -1), "file path is empty"},
        {"no text", u"<f>", listSet(nullptr, nodes, 0, 0), "no text"},
        {"node path into a list without a file", u"a", listSet(u"b", nodes, 0, 0), "no file"},
        {"node path beyond the components", u"<f>a", listSet(u"b", nodes, 0, 2), "component 2"},
        {"negative component", u"<f>a", listSet(u"b", nodes, 0, -1), "component -1"},
        {"malformed node path to set", u"<f>a", listSet(u"b<", nodes, 0, 0), "malformed"},
        {"malformed list", u"<f", listSet(u"b", nodes, 0, 0), "not closed"},
        {"file of a malformed list", u"<f>\\",
         [](const kchar* t, Kerr_ErrorReport* e) {
             // The file part "<f>" is well formed here and only the node path after it is broken.
             // Asking for the file must fail all the same, so the whole list is examined and not
             // just the wanted part.
             return kfnp_FileNodeListGetFile(t, e) == nullptr;
         },
         "kfnp_FileNodeListGetFile"},
        {"node path of a malformed list", u"<f>:<",
         [](const kchar* t, Kerr_ErrorReport* e) {
             return kfnp_FileNodeListGetNodePath(t, e) == nullptr;
         },
         "kfnp_FileNodeListGetNodePath"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case: the report keeps its first failure, so one left over would
        // hide the message of the next case.
        KerrException err("node_path_test", "Failure");
        // The named object keeps the block alive through the call; the call itself receives only a
        // raw pointer.
        const ExactText text(c.text);
        EXPECT_TRUE(c.call(text.get(), err.ErrorReport()));
        try {
            err.Check(__LINE__);
            // Unlike FAIL(), this does not return, so the remaining cases still run.
            ADD_FAILURE() << "no failure recorded";
        } catch (const KaldoLog::Exception& e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
        }
    }

    // A null text is a failure of every reading function, also without an error report.
    KerrException err("node_path_test", "Null");
    // This is the only call of the four that is given the report, so the exception expected at the
    // end comes from its failure.
    EXPECT_EQ(kfnp_NodePathLength(nullptr, err.ErrorReport()), -1);
    EXPECT_EQ(kfnp_NodePathGet(nullptr, 256, 0, nullptr), nullptr);
    EXPECT_EQ(kfnp_FileNodeListGetFile(nullptr, nullptr), nullptr);
    EXPECT_EQ(kfnp_FileNodeListGetNodePath(nullptr, nullptr), nullptr);
    EXPECT_THROW(err.Check(__LINE__), KaldoLog::Exception);
}

}  // namespace
