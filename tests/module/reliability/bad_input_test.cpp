// Bad input through the dlopen'ed add-on: argument lists of every variant tag and odd values, and
// nodes whose texts are odd or missing; each gives a clear result and leaves nothing behind.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "host_support.h"
#include "reliability_fixture.h"
#include "sim/foundation/foundation_sim.h"
#include "tests/common/view_source_slots.h"

namespace reliability {
namespace {

// Drives the loaded add-on with unusual arguments and node texts, and checks both Invoke's result
// and what reaches the promise. Each row of ArgumentCases is one test: BadArguments builds the
// row's variants from the running platform's model, invokes, waits until the promise is released
// and then reads the completions. A refused call must complete nothing; an accepted one must
// complete once, with the names of the roots or of the parent's children. The last test puts
// COddViewSource in place of the platform's view source, so that CNode objects shaped by OddNode
// reach the add-on through a CNodeList.
KOVARIANT Tagged(uint16_t vt)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = vt;
    // Zeroes the payload whatever the tag, so Tagged(KO_VT_UNKNOWN) is a null pointer and nothing
    // is owned.
    v.rawVal = 0;
    return v;
}
// Can carry the same number as an Int32Value, so that only the tag tells the accepted 1031 from
// the refused one.
KOVARIANT Uint32Value(uint32_t value)
{
    KOVARIANT v = Tagged(KO_VT_UINT32);
    v.ulVal = value;
    return v;
}
KOVARIANT BoolValue(bool value)
{
    KOVARIANT v = Tagged(KO_VT_BOOL);
    v.boolVal = value;
    return v;
}

// Not valid UTF-16: the high surrogate is followed by B and not by a low one. It is put together
// from a char16_t because a universal character name may not denote a surrogate.
const std::u16string kUnpairedHigh = std::u16string(u"A") + char16_t(0xD800) + u"B";
const std::u16string kUnpairedLow = std::u16string(1, char16_t(0xDC00));
// The explicit length 5 is needed; without it the constructor would stop at the zero and keep only
// the first two characters.
const std::u16string kEmbeddedZero = std::u16string(u"ab\0cd", 5);
// One character more than a 16-bit length can express.
const std::u16string k64K(65536, u'x');

// What the single completion must list; with kNone no completion may come at all.
enum class Listing { kNone, kRoots, kChildren };

// What a row may need from the running platform, passed in when the row runs because the table
// itself is built without one. The model is held by reference, so a Context must not outlive its
// platform.
struct Context {
    const sim::plant::Model& model;
    sim::plant::NodeIndex parent;
};

// One call and its expected outcome. args is a function because a list can depend on the running
// model, and because each run needs strings and REFs of its own.
struct ArgumentCase {
    const char* name;
    uint32_t method;
    std::function<std::vector<KOVARIANT>(const Context&)> args;
    int32_t invoke;
    Listing listing;
    // Compared only for rows that list something; in kNone rows the number has no effect.
    uint32_t lcid;  // the LCID the platform's reads see (when a read starts)
};

// ref frees its REF when this function returns, so the result is usable only because the variant
// does not borrow it.
KOVARIANT ParentValue(const Context& c)
{
    const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(c.parent);
    return RefValue(ref.get());
}

// Built on first use and shared by the test, the range and the name generator. A test's parameter
// is a position in this list, so all three have to see the same one.
const std::vector<ArgumentCase>& ArgumentCases()
{
    using V = std::vector<KOVARIANT>;
    // Method 1 passes the bits of the INT32 on as unsigned: -1 arrives as 0xFFFFFFFF and INT32_MIN
    // as 0x80000000. Any other tag is refused, even when it carries the same number.
    static const std::vector<ArgumentCase> cases = {
        // Method 1: exactly one INT32 names the LCID; any other count means 127.
        {"M1_Empty", 1, [](const Context&) { return V{}; }, 0, Listing::kRoots, 127},
        {"M1_Lcid", 1, [](const Context&) { return V{Int32Value(1031)}; }, 0, Listing::kRoots, 1031},
        {"M1_HugeLcid", 1, [](const Context&) { return V{Int32Value(INT32_MAX)}; }, 0, Listing::kRoots, 0x7FFFFFFFu},
        {"M1_NegativeLcid", 1, [](const Context&) { return V{Int32Value(-1)}; }, 0, Listing::kRoots, 0xFFFFFFFFu},
        {"M1_MinLcid", 1, [](const Context&) { return V{Int32Value(INT32_MIN)}; }, 0, Listing::kRoots, 0x80000000u},
        {"M1_EmptyTag", 1, [](const Context&) { return V{Tagged(KO_VT_EMPTY)}; }, KO_R_INVALID_ARGUMENTS,
         Listing::kNone, 0},
        {"M1_Bool", 1, [](const Context&) { return V{BoolValue(true)}; }, KO_R_INVALID_ARGUMENTS, Listing::kNone, 0},
        {"M1_Uint32", 1, [](const Context&) { return V{Uint32Value(1031)}; }, KO_R_INVALID_ARGUMENTS, Listing::kNone,
         0},
        {"M1_String", 1, [](const Context&) { return V{StringValue(u"1031")}; }, KO_R_INVALID_ARGUMENTS, Listing::kNone,
         0},
        {"M1_NullRef", 1, [](const Context&) { return V{RefValue(nullptr)}; }, KO_R_INVALID_ARGUMENTS, Listing::kNone,
         0},
        {"M1_NullUnknown", 1, [](const Context&) { return V{Tagged(KO_VT_UNKNOWN)}; }, KO_R_INVALID_ARGUMENTS,
         Listing::kNone, 0},
        {"M1_TwoStrings", 1,
         [](const Context&) {
             // Either string alone would be refused. With two arguments neither is looked at, and
             // the default 127 applies.
             return V{StringValue(k64K), StringValue(kUnpairedHigh)};
         },
         0, Listing::kRoots, 127},

        // Method 2: argument 0 the parent; with exactly two arguments argument 1 the LCID.
        {"M2_Empty", 2, [](const Context&) { return V{}; }, KO_R_INVALID_ARGUMENTS, Listing::kNone, 0},
        {"M2_EmptyParent", 2, [](const Context&) { return V{Tagged(KO_VT_EMPTY)}; }, 0, Listing::kRoots, 127},
        {"M2_NullRefParent", 2, [](const Context&) { return V{RefValue(nullptr)}; }, 0, Listing::kRoots, 127},
        {"M2_Parent", 2, [](const Context& c) { return V{ParentValue(c)}; }, 0, Listing::kChildren, 127},
        {"M2_ParentAsText", 2,
         [](const Context& c) {
             // Names the same node as M2_Parent, but as text. This text converts back to a REF, so
             // the children are listed, while the strings further down do not convert and give the
             // roots.
             const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(c.parent);
             const std::string text = KoSimRefToText(ref.get());
             return V{StringValue(KoSimFromUTF8(text))};
         },
         0, Listing::kChildren, 127},
        {"M2_UnknownNode", 2,
         [](const Context& c) {
             // A properly made REF to a node that is not there: a model of 10 nodes gives index
             // 15. Because it does convert, it is refused and not read as no parent.
             const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(static_cast<uint32_t>(c.model.nodes.size() + 5));
             return V{RefValue(ref.get())};
         },
         KO_R_INVALID_ARGUMENTS, Listing::kNone, 127},
        {"M2_ForeignRef", 2,
         [](const Context&) {
             // Six fields with every bit set, instead of a REF made from a node index.
             const uint32_t fields[6] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
             REF ref = KoSimMakeREF(fields);
             KOVARIANT v = RefValue(ref);
             // KoSimMakeREF's result is freed here, after the variant was made from it; the
             // variant goes on to the call without depending on it.
             KoDestroyREF(ref);
             return V{v};
         },
         KO_R_INVALID_ARGUMENTS, Listing::kNone, 127},
        // Parents that do not convert to a REF read as no parent: the roots.
        {"M2_Int32Parent", 2, [](const Context&) { return V{Int32Value(5)}; }, 0, Listing::kRoots, 127},
        {"M2_BoolParent", 2, [](const Context&) { return V{BoolValue(true)}; }, 0, Listing::kRoots, 127},
        {"M2_NullUnknownParent", 2, [](const Context&) { return V{Tagged(KO_VT_UNKNOWN)}; }, 0, Listing::kRoots, 127},
        // The core library will not copy a tag it does not know: the list's GetArgument fails.
        {"M2_UnknownTagParent", 2, [](const Context&) { return V{Tagged(200)}; }, KO_R_INVALID_ARGUMENTS,
         Listing::kNone, 0},
        {"M2_UnpairedSurrogateParent", 2, [](const Context&) { return V{StringValue(kUnpairedHigh)}; }, 0,
         Listing::kRoots, 127},
        {"M2_LoneLowSurrogateParent", 2, [](const Context&) { return V{StringValue(kUnpairedLow)}; }, 0,
         Listing::kRoots, 127},
        {"M2_EmbeddedZeroParent", 2, [](const Context&) { return V{StringValue(kEmbeddedZero)}; }, 0, Listing::kRoots,
         127},
        {"M2_64KParent", 2, [](const Context&) { return V{StringValue(k64K)}; }, 0, Listing::kRoots, 127},
        {"M2_EmptyStringParent", 2, [](const Context&) { return V{StringValue(u"")}; }, 0, Listing::kRoots, 127},
        // The LCID: INT32 only; one the core library cannot make unsigned reaches the source as 0.
        {"M2_Lcid", 2,
         [](const Context& c) {
             // Exactly two arguments, so the second is read as the LCID and 1031 reaches the
             // source.
             return V{ParentValue(c), Int32Value(1031)};
         },
         0, Listing::kChildren, 1031},
        {"M2_HugeLcid", 2,
         [](const Context& c) {
             // The largest INT32 still fits an unsigned value, so it arrives unchanged.
             return V{ParentValue(c), Int32Value(INT32_MAX)};
         },
         0, Listing::kChildren, 0x7FFFFFFFu},
        {"M2_NegativeLcid", 2,
         [](const Context& c) {
             // The same -1 reaches method 1's source as 0xFFFFFFFF. Here it becomes 0, and the
             // children are listed all the same.
             return V{ParentValue(c), Int32Value(-1)};
         },
         0, Listing::kChildren, 0},
        {"M2_StringLcid", 2,
         [](const Context& c) {
             // The tag decides, not the content: text that reads as a number is refused, and the
             // call does not fall back to 127.
             return V{ParentValue(c), StringValue(u"1031")};
         },
         KO_R_INVALID_ARGUMENTS, Listing::kNone, 0},
        {"M2_Uint32Lcid", 2,
         [](const Context& c) {
             return V{ParentValue(c), Uint32Value(1031)};
         },
         KO_R_INVALID_ARGUMENTS, Listing::kNone, 0},
        {"M2_EmptyLcid", 2,
         [](const Context& c) {
             // An empty second argument is not the same as a missing one: it is refused, while the
             // parent alone gives 127.
             return V{ParentValue(c), Tagged(KO_VT_EMPTY)};
         },
         KO_R_INVALID_ARGUMENTS, Listing::kNone, 0},
        {"M2_ThreeArguments", 2,
         [](const Context& c) {
             // With three arguments the second is no longer read as the LCID, so a string there
             // does no harm. The parent still counts and 127 applies.
             return V{ParentValue(c), StringValue(kEmbeddedZero), Tagged(KO_VT_UNKNOWN)};
         },
         0, Listing::kChildren, 127},
    };
    return cases;
}

class BadArguments : public AddonFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(BadArguments, GiveAClearResult)
{
    const ArgumentCase& c = ArgumentCases()[GetParam()];
    // The platform has to run before the context is built, because the context refers to its
    // model.
    StartPlatform({0, true});
    const Context context{platform().model(), NodeWithChildren(platform().model())};
    ASSERT_TRUE(CreateComponent());
    ASSERT_EQ(component()->Activate(), KO_R_OK);

    auto log = std::make_shared<PromiseLog>();
    {
        // The block ends the test's own references to the arguments and the promise. WaitReleased
        // waits for the promise to go, which could not happen while the test still held it.
        CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments(c.args(context)));
        CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
        EXPECT_EQ(component()->Invoke(c.method, ptrArgs.get(), ptrPromise.get()), c.invoke);
    }
    ASSERT_TRUE(log->WaitReleased());
    // Read only after the release: with the promise gone no late completion can arrive, so an
    // empty list is final.
    const std::vector<Completion> got = log->Completions();
    if (c.listing == Listing::kNone) {
        EXPECT_TRUE(got.empty());
    } else {
        // An ASSERT, because got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].isError);
        EXPECT_TRUE(got[0].wellFormed);
        // The expected names come from the same model and parent that the arguments were built
        // from.
        EXPECT_EQ(got[0].names,
                  c.listing == Listing::kRoots ? RootNames(context.model) : ChildNames(context.model, context.parent));
        EXPECT_EQ(platform().counters().lastReadLcid, c.lcid);
    }
    EXPECT_EQ(component()->Deactivate(), KO_R_OK);
    StopComponentAndCheckNothingLeft();
}

// The range follows the size of the table, so a new row becomes a test by itself. Its name must be
// unique and consist of letters, digits and underscores, as googletest requires of parameter
// names.
INSTANTIATE_TEST_SUITE_P(EveryTagAndOddValue, BadArguments, ::testing::Range<size_t>(0, ArgumentCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return ArgumentCases()[info.param].name; });

// A null list is not an empty one: method 1 answers an empty list with the roots, but refuses
// null.
TEST_F(AddonFixture, NullArgumentListIsRejectedByBothMethods)
{
    StartPlatform({0, true});
    ASSERT_TRUE(CreateComponent());
    ASSERT_EQ(component()->Activate(), KO_R_OK);
    for (uint32_t method : {1u, 2u}) {
        auto log = std::make_shared<PromiseLog>();
        {
            CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
            EXPECT_EQ(component()->Invoke(method, nullptr, ptrPromise.get()), KO_R_INVALID_ARGUMENTS);
        }
        ASSERT_TRUE(log->WaitReleased());
        EXPECT_TRUE(log->Completions().empty());
    }
    EXPECT_EQ(component()->Deactivate(), KO_R_OK);
}

// ---- nodes with odd texts, from a view source of our own ----

class CText final : public CKoObject<CText, PI::IMultilingualText> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CText> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CText, IID_IKoUnknown, PI::IMultilingualText)};
    explicit CText(std::optional<std::u16string> text, int32_t result) : m_text(std::move(text)), m_result(result) {}
    int32_t MultilingualTextReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetText(uint32_t, KOSTR* pText) override
    {
        // Writing and returning are independent. Without a text *pText is left as the caller set
        // it, and with one it is written even when m_result is a failure.
        if (m_text) *pText = KoCreateString(m_text->c_str());
        return m_result;
    }

private:
    const std::optional<std::u16string> m_text;
    const int32_t m_result;
};

// The shape of one node. What a getter writes and what it returns are separate fields, so it can
// succeed with nothing written or fail after writing.
struct OddNode {
    const char* what;
    std::optional<std::u16string> name;  // none: GetName leaves the name null
    bool textObject;  // whether GetName and GetPath hand out a text object
    std::optional<std::u16string> text;  // what that object's GetText writes
    int32_t getterResult;  // what every getter returns
    // When false, GetId leaves *pId alone.
    bool hasRef;
};

class CNode final : public CKoObject<CNode, PI::IViewNode> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CNode> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CNode, IID_IKoUnknown, PI::IViewNode)};
    explicit CNode(const OddNode& shape) : m_shape(shape) {}
    int32_t ViewNodeReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewNodeReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetId(REF* pId) override
    {
        // Each node that has a REF gives index 7, so the REFs do not tell the nodes apart. release
        // hands ownership to the caller.
        if (m_shape.hasRef) *pId = sim::plant::MakeNodeRef(7).release();
        return m_shape.getterResult;
    }
    int32_t GetName(KOSTR* pName, PI::IMultilingualText** ppText) override { return Give(pName, ppText); }
    int32_t GetPath(KOSTR* pPath, PI::IMultilingualText** ppText) override { return Give(pPath, ppText); }

private:
    // Serves both GetName and GetPath, so a node's path is as odd as its name. When the result is
    // a failure the caller may still have received a string and a text object, and has to free
    // both.
    int32_t Give(KOSTR* pOut, PI::IMultilingualText** ppText)
    {
        if (m_shape.name) *pOut = KoCreateString(m_shape.name->c_str());
        if (m_shape.textObject)
            *ppText = CKoPtr<PI::IMultilingualText>(new CText(m_shape.text, m_shape.getterResult)).detach();
        return m_shape.getterResult;
    }
    // A copy, so the node does not depend on the vector it was built from.
    const OddNode m_shape;
};

class CNodeList final : public CKoObject<CNodeList, PI::IResultList> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CNodeList> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CNodeList, IID_IKoUnknown, PI::IResultList)};
    explicit CNodeList(const std::vector<OddNode>& nodes)
    {
        // One node for each shape, in the same order; the test later matches names to shapes by
        // position.
        for (const OddNode& n : nodes) m_items.emplace_back(static_cast<PI::IViewNode*>(new CNode(n)));
    }
    int32_t GetCount(uint32_t* pCount) override
    {
        *pCount = static_cast<uint32_t>(m_items.size());
        return KO_R_OK;
    }
    // For a valid index the temporary pointer takes a reference and detach passes it to the
    // caller, while the list keeps its own. Past the end the output is null and the call fails.
    int32_t GetItem(uint32_t index, IKoUnknown** ppItem) override
    {
        *ppItem = index < m_items.size() ? CKoPtr<IKoUnknown>(m_items[index]).detach() : nullptr;
        return *ppItem ? KO_R_OK : KO_R_INVALID_ARGUMENTS;
    }

private:
    std::vector<CKoPtr<IKoUnknown>> m_items;
};

// Answers GetChildren at once with the odd nodes, whatever the parent.
class COddViewSource final : public testcommon::ViewSourceSlots<CKoObject<COddViewSource, PI::IViewSource>> {
public:
    // The map lists the view source's own IID as well, because the plugin is handed out as a plain
    // IKoUnknown and the interface has to be queried from it.
    static constexpr KoInternal::KoInterfaceEntry<COddViewSource> kInterfaces[] = {
        KO_INTERFACE_ENTRY(COddViewSource, IID_IKoUnknown, PI::IViewSource),
        KO_INTERFACE_ENTRY(COddViewSource, PI::IID_IViewSource, PI::IViewSource)};
    explicit COddViewSource(std::vector<OddNode> nodes) : m_nodes(std::move(nodes)) {}
    int32_t Activate() override { return KO_R_OK; }
    int32_t Deactivate() override { return KO_R_OK; }
    int32_t Initialize(void*) override { return KO_R_OK; }
    int32_t GetChildren(REF, void*, int32_t, void*, uint32_t, PI::IViewNodeReadReply* pReply) override
    {
        CKoPtr<CNodeList> list(new CNodeList(m_nodes));
        // The reply runs inside GetChildren, before the add-on's call has returned. The list
        // pointer is local, so a receiver that needs the list for longer has to take a reference.
        pReply->OnReadNodes(KO_R_OK, nullptr, list.get());
        return KO_R_OK;
    }

private:
    const std::vector<OddNode> m_nodes;
};

TEST_F(AddonFixture, NodesWithOddTextsGiveCompleteRecords)
{
    // Ten nodes, and each must give a record, even those whose getters fail. A name written before
    // a failure still counts, so the last record is expected to be called W.
    const std::vector<OddNode> nodes = {
        {"ordinary", u"Pump", true, u"Pump 1", KO_R_OK, true},
        {"empty", u"", true, u"", KO_R_OK, true},
        {"unpaired high surrogate", kUnpairedHigh, true, kUnpairedHigh, KO_R_OK, true},
        {"lone low surrogate", kUnpairedLow, true, kUnpairedLow, KO_R_OK, true},
        {"embedded zero", kEmbeddedZero, true, kEmbeddedZero, KO_R_OK, true},
        {"64K characters", k64K, true, k64K, KO_R_OK, true},
        {"no name, no text object, no REF", std::nullopt, false, std::nullopt, KO_R_OK, false},
        {"text object without text", u"N", true, std::nullopt, KO_R_OK, true},
        {"every getter failing, nothing written", std::nullopt, true, std::nullopt, KO_R_FAIL, false},
        {"every getter failing after writing", u"W", true, u"W", KO_R_FAIL, true},
    };
    StartPlatform({0, true});
    // Registered after the platform starts and before the component exists, so that activation
    // finds this source. The lambda holds its own copy of the nodes and creates a new source on
    // each call.
    sim::foundation::RegisterPlugin("PIViewSource", [nodes](IKoUnknown** ppPlugin) {
        *ppPlugin = CKoPtr<IKoUnknown>(static_cast<PI::IViewSource*>(new COddViewSource(nodes))).detach();
        return KO_R_OK;
    });
    ASSERT_TRUE(CreateComponent());
    ASSERT_EQ(component()->Activate(), KO_R_OK);

    auto log = std::make_shared<PromiseLog>();
    {
        CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments({Tagged(KO_VT_EMPTY)}));
        CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
        EXPECT_EQ(component()->Invoke(2, ptrArgs.get(), ptrPromise.get()), KO_R_OK);
    }
    ASSERT_TRUE(log->WaitReleased());
    const std::vector<Completion> got = log->Completions();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].wellFormed) << "a record lacks a key or has a wrong tag";
    // Asserted before the loop, which indexes the names by node position.
    ASSERT_EQ(got[0].names.size(), nodes.size());
    // Unpaired surrogates and the 65536 characters must come through unchanged; of these names
    // only the one with a zero inside gets shorter, from five characters to two.
    for (size_t i = 0; i < nodes.size(); ++i) {
        // A KOSTR ends at its first zero; a missing name is a null string.
        const std::u16string expected = nodes[i].name ? std::u16string(nodes[i].name->c_str()) : std::u16string();
        EXPECT_EQ(got[0].names[i], expected) << nodes[i].what;
    }
    EXPECT_EQ(component()->Deactivate(), KO_R_OK);
    // Also covers the strings, REFs and text objects that the failing getters handed out.
    StopComponentAndCheckNothingLeft();
    std::printf("[ figure ] bad input: %zu argument lists, %zu odd nodes\n", ArgumentCases().size(), nodes.size());
}

}  // namespace
}  // namespace reliability
