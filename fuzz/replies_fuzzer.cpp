// Fuzz target: the two read replies driven directly with fuzzed platform answers (result codes,
// lists with counts that lie, missing items, repeated callbacks, nodes with odd or missing texts),
// checked against what each reply must hand to the host's promise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "framework/liveobjects.h"
#include "fuzz/fuzz_input.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "talviklib/cpmgethierarchiesreadreply.h"
#include "talviklib/cpmnodereadreply.h"
#include "tests/module/reliability/host_support.h"

namespace {

using reliability::Completion;
using reliability::PromiseLog;

[[noreturn]] void Fail(const char* what)
{
    // libFuzzer takes the abort for a crash and keeps the input, so the message on stderr must
    // come first.
    std::fprintf(stderr, "replies fuzzer: %s\n", what);
    std::abort();
}

// ---- fake platform objects ----

class CText final : public CKoObject<CText, PI::IMultilingualText> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CText> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CText, IID_IKoUnknown, PI::IMultilingualText)};
    // kFailNothing and kSucceedNothing both return without writing *pText. The second also claims
    // success, so a reply can't take a good result as proof that it got a string.
    enum class EKind { kText, kFailNothing, kSucceedNothing };
    CText(EKind kind, std::u16string text) : m_kind(kind), m_text(std::move(text)) {}
    int32_t MultilingualTextReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetText(uint32_t, KOSTR* pText) override
    {
        if (m_kind == EKind::kFailNothing) return KO_R_FAIL;
        if (m_kind == EKind::kSucceedNothing) return KO_R_OK;
        *pText = KoCreateString(m_text.c_str());
        return KO_R_OK;
    }

private:
    const EKind m_kind;
    const std::u16string m_text;
};

// The script for one CNode. A has flag left false, or a text kind of 0, makes the getter leave
// that output as the caller set it.
struct NodeShape {
    bool hasName = false;
    std::u16string name;
    int textKind = 0;  // 0 none, then CText kinds + 1
    std::u16string display;
    bool hasRef = false;
    uint32_t fields[6] = {};
    bool hasPath = false;
    std::u16string path;
    int pathTextKind = 0;
    // Shared by GetId, GetName and GetPath. They fill their outputs first and return this
    // afterwards, so a failing code can arrive together with a valid name.
    int32_t getterResult = KO_R_OK;
};

class CNode final : public CKoObject<CNode, PI::IViewNode> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CNode> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CNode, IID_IKoUnknown, PI::IViewNode)};
    explicit CNode(NodeShape shape) : m_shape(std::move(shape)) {}
    int32_t ViewNodeReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewNodeReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetId(REF* pId) override
    {
        if (m_shape.hasRef) *pId = KoSimMakeREF(m_shape.fields);
        return m_shape.getterResult;
    }
    int32_t GetName(KOSTR* pName, PI::IMultilingualText** ppText) override
    {
        return Give(m_shape.hasName, m_shape.name, m_shape.textKind, m_shape.display, pName, ppText);
    }
    int32_t GetPath(KOSTR* pPath, PI::IMultilingualText** ppText) override
    {
        return Give(m_shape.hasPath, m_shape.path, m_shape.pathTextKind, m_shape.path, pPath, ppText);
    }

private:
    int32_t Give(bool has, const std::u16string& s, int kind, const std::u16string& text, KOSTR* pOut,
                 PI::IMultilingualText** ppText)
    {
        if (has) *pOut = KoCreateString(s.c_str());
        // Kind 1 becomes kText, 2 kFailNothing and 3 kSucceedNothing. detach passes the reference
        // on to the caller, who has to release it, otherwise the live object check at the end of
        // the run fails.
        if (kind > 0)
            *ppText = CKoPtr<PI::IMultilingualText>(new CText(static_cast<CText::EKind>(kind - 1), text)).detach();
        return m_shape.getterResult;
    }
    const NodeShape m_shape;
};

// A list whose count may lie, whose GetCount may fail, and whose items may be missing.
class CList final : public CKoObject<CList, PI::IResultList> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CList> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CList, IID_IKoUnknown, PI::IResultList)};
    CList(std::vector<CKoPtr<IKoUnknown>> items, int64_t claimed, bool countFails)
        : m_items(std::move(items)), m_claimed(claimed), m_countFails(countFails)
    {
    }
    int32_t GetCount(uint32_t* pCount) override
    {
        // A failing count leaves *pCount unwritten and wins over a claimed one. With m_claimed at
        // -1 the true size is told.
        if (m_countFails) return KO_R_FAIL;
        *pCount = m_claimed >= 0 ? static_cast<uint32_t>(m_claimed) : static_cast<uint32_t>(m_items.size());
        return KO_R_OK;
    }
    int32_t GetItem(uint32_t index, IKoUnknown** ppItem) override
    {
        *ppItem = nullptr;
        // Reached when the claimed count is above the real one: with two items and a claim of 5,
        // indices 2 to 4 fail with a null item. A missing item within the list succeeds with null
        // instead.
        if (index >= m_items.size()) return KO_R_INVALID_ARGUMENTS;
        *ppItem = CKoPtr<IKoUnknown>(m_items[index]).detach();
        // The copied pointer gives the caller a reference of its own, while the list keeps the one
        // in m_items.
        return KO_R_OK;
    }
    // What a node reply must take from this list: the names of the items it can have.
    std::vector<std::u16string> expectedNames;

private:
    const std::vector<CKoPtr<IKoUnknown>> m_items;
    const int64_t m_claimed;
    const bool m_countFails;
};

struct Callback {
    int32_t result = 0;
    CKoPtr<CList> list;  // null: the callback delivers no list
};

// Picks one callback's result code. Success has two cases, and the default takes any 32-bit value
// from the input, which may also equal one of the named codes.
int32_t ResultCode(fuzzing::CByteReader& in)
{
    switch (in.Pick(6)) {
        case 0:
        case 1:
            return KO_R_OK;
        case 2:
            return KO_R_FAIL;
        case 3:
            return KO_R_NO_MORE_DATA;
        case 4:
            return 1;
        default:
            return static_cast<int32_t>(in.U32());
    }
}

NodeShape ReadNode(fuzzing::CByteReader& in)
{
    NodeShape n;
    // Bit 1 gives the node a name, 2 an id, 4 a path, and 8 makes its getters fail. The fields are
    // read in a fixed order, because each read moves the reader on for what follows.
    const uint8_t flags = in.Byte();
    n.hasName = flags & 1;
    if (n.hasName) n.name = in.Text();
    n.textKind = in.Pick(4);
    if (n.textKind) n.display = in.Text();
    n.hasRef = flags & 2;
    if (n.hasRef) {
        for (uint32_t& f : n.fields) f = in.Byte();
    }
    n.hasPath = flags & 4;
    if (n.hasPath) n.path = in.Text();
    n.pathTextKind = in.Pick(4);
    if (flags & 8) n.getterResult = KO_R_FAIL;
    return n;
}

// A list of items made by makeItem; some items missing, the count sometimes wrong.
template <class MakeItem> CKoPtr<CList> ReadList(fuzzing::CByteReader& in, MakeItem makeItem)
{
    // One byte chooses how the list lies: 11 makes GetCount fail, 8 makes it claim a count drawn
    // from the input, and 0 leaves it honest. 22 meets both conditions, and then the failure wins.
    const uint8_t shape = in.Byte();
    const unsigned n = in.Pick(5);
    std::vector<CKoPtr<IKoUnknown>> items;
    std::vector<std::u16string> names;
    for (unsigned i = 0; i < n; ++i) {
        if (in.Pick(8) == 0) {
            items.emplace_back();  // GetItem succeeds without an item
            continue;
        }
        std::u16string name;
        items.push_back(makeItem(&name));
        // names holds an entry for present items only, so its positions fall behind those in items
        // after a gap. makeItem has to run first, as it fills name.
        names.push_back(name);
    }
    const bool countFails = shape % 11 == 0 && shape != 0;
    const int64_t claimed = shape % 7 == 1 ? static_cast<int64_t>(in.Pick(8)) : -1;
    CKoPtr<CList> list(new CList(std::move(items), claimed, countFails));
    // The node reply converts every item below the count it is told that it can have.
    if (!countFails) {
        // Works out expectedNames. For items A, missing, B with a claimed count of 2, index 0
        // gives A, index 1 is empty and B at index 2 is beyond the limit, leaving just A. A claim
        // of 3 or more gives A and B. If the count fails, expectedNames stays empty, so the reply
        // must take nothing from the list.
        const size_t limit = claimed >= 0 ? static_cast<size_t>(claimed) : n;
        size_t index = 0, named = 0;
        for (unsigned i = 0; i < n; ++i) {
            CKoPtr<IKoUnknown> probe;
            list->GetItem(i, probe.put());
            // index counts positions, gaps included, because the claimed count covers them too.
            // named counts present items and so finds the matching entry in names.
            if (probe && index < limit) list->expectedNames.push_back(names[named]);
            if (probe) ++named;
            ++index;
        }
    }
    return list;
}

CKoPtr<IKoUnknown> MakeNode(fuzzing::CByteReader& in, std::u16string* pName)
{
    NodeShape shape = ReadNode(in);
    *pName = shape.hasName ? fuzzing::AsKoString(shape.name) : std::u16string();
    return CKoPtr<IKoUnknown>(static_cast<PI::IViewNode*>(new CNode(std::move(shape))));
}

std::vector<Callback> ReadNodeCallbacks(fuzzing::CByteReader& in, unsigned maxCalls)
{
    // May be empty, in which case the read is never answered and no completion is expected from
    // it.
    std::vector<Callback> calls(in.Pick(maxCalls + 1));
    for (Callback& c : calls) {
        c.result = ResultCode(in);
        if (in.Pick(5) != 0) c.list = ReadList(in, [&](std::u16string* pName) { return MakeNode(in, pName); });
    }
    return calls;
}

// The host's view of a node reply's callbacks: one SetResult each, with every record so far.
void ExpectNodeCompletions(const std::vector<Callback>& calls, std::vector<Completion>* pExpected)
{
    // Grows over the callbacks of one read: lists with A and then B, C give completions of 1 and 3
    // names. It starts empty on each call, so the names of one view's read don't carry over to
    // another.
    std::vector<std::u16string> names;
    for (const Callback& c : calls) {
        // Only KO_R_NO_MORE_DATA keeps a list from being taken. With other codes, failing ones
        // included, the names count, and the completion is still a normal result, not an error.
        if (c.result != KO_R_NO_MORE_DATA && c.list)
            names.insert(names.end(), c.list->expectedNames.begin(), c.list->expectedNames.end());
        Completion done;
        done.size = static_cast<uint32_t>(names.size());
        done.names = names;
        pExpected->push_back(done);
    }
}

// A view whose ReadNodes answers at once with its scripted callbacks.
class CView final : public CKoObject<CView, PI::IView> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CView> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CView, IID_IKoUnknown, PI::IView)};
    explicit CView(std::vector<Callback> calls) : m_calls(std::move(calls)) {}
    int32_t ViewReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewReserved5() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ReadNodes(uint32_t, PI::IViewNodeReadReply* pReply) override
    {
        // The callbacks run before ReadNodes returns, so the reply is called again while still
        // inside its own call. The lists are lent: m_calls keeps them alive.
        for (const Callback& c : m_calls) pReply->OnReadNodes(c.result, nullptr, c.list.get());
        return KO_R_OK;
    }
    const std::vector<Callback>& calls() const { return m_calls; }

private:
    const std::vector<Callback> m_calls;
};

// A hierarchy whose ReadViews answers at once; the views' own answers come from the first view.
class CHierarchy final : public CKoObject<CHierarchy, PI::ICpmHierarchy> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CHierarchy> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CHierarchy, IID_IKoUnknown, PI::ICpmHierarchy)};
    struct ViewCall {
        int32_t result;
        CKoPtr<CList> list;
    };
    explicit CHierarchy(std::vector<ViewCall> calls) : m_calls(std::move(calls)) {}
    int32_t CpmHierarchyReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t CpmHierarchyReserved5() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t CpmHierarchyReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ReadViews(uint32_t, PI::IViewReadReply* pReply) override
    {
        for (const ViewCall& c : m_calls) pReply->OnRead(c.result, nullptr, c.list.get());
        return KO_R_OK;
    }
    const std::vector<ViewCall>& calls() const { return m_calls; }

private:
    const std::vector<ViewCall> m_calls;
};

Completion ErrorOf(int32_t code)
{
    Completion c;
    c.isError = true;
    c.code = code;
    return c;
}

// The outcome of one stage of the hierarchy reply: an error, an empty array, or the next stage.
template <class Next>
void ExpectStage(int32_t result, const CKoPtr<CList>& list, bool hasFirst, std::vector<Completion>* pExpected,
                 Next next)
{
    // The order decides which error is expected: a failing result without a list gives that
    // result's code, and KO_R_INVALID_ARGUMENTS is for a list missing despite a result that is no
    // failure.
    if (KoFailed(result)) return pExpected->push_back(ErrorOf(result));
    if (!list) return pExpected->push_back(ErrorOf(KO_R_INVALID_ARGUMENTS));
    if (!hasFirst) return pExpected->push_back(Completion{});
    next();
}

bool Same(const std::vector<Completion>& got, const std::vector<Completion>& expected)
{
    if (got.size() != expected.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].isError != expected[i].isError) return false;
        if (got[i].isError && got[i].code != expected[i].code) return false;
        // An empty outcome must still be a real array of size 0, as a null array never matches.
        // For errors just the code is compared.
        if (!got[i].isError && (got[i].nullArray || !got[i].wellFormed || got[i].size != expected[i].size ||
                                got[i].names != expected[i].names))
            return false;
    }
    return true;
}

// Live object count before the first input, with -1 for not yet taken. Later inputs are held to
// the same number, so each run must release all it creates.
int64_t g_liveAtStart = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_liveAtStart < 0) {
        sim::trace::SetSink([](const sim::trace::Record&) {});
        g_liveAtStart = KoInternal::KoLiveObjectTotal().load();
    }
    fuzzing::CByteReader in(data, size);
    const bool hierarchy = in.Byte() & 1;
    const uint32_t lcid = in.U32();
    // Shared with the promise, so that the record can still be read once the promise is gone.
    auto log = std::make_shared<PromiseLog>();
    std::vector<Completion> expected;
    {
        // The inner block ends the life of the promise pointer, the scripted objects and the reply
        // before the checks below, which look at what is left after them.
        CKoPtr<reliability::CFakePromise> ptrPromise(new reliability::CFakePromise(log));
        if (!hierarchy) {
            const std::vector<Callback> calls = ReadNodeCallbacks(in, 3);
            ExpectNodeCompletions(calls, &expected);
            CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(ptrPromise.get(), lcid));
            for (const Callback& c : calls) ptrReply->OnReadNodes(c.result, nullptr, c.list.get());
        } else {
            // Scripted from the inside out: the nodes reads, the views read, the hierarchies read.
            std::vector<Callback> hierarchyCalls(1 + in.Pick(2));
            for (Callback& hc : hierarchyCalls) {
                hc.result = ResultCode(in);
                if (in.Pick(6) == 0) continue;
                hc.list = ReadList(in, [&](std::u16string*) {
                    std::vector<CHierarchy::ViewCall> viewCalls(in.Pick(3));
                    for (CHierarchy::ViewCall& vc : viewCalls) {
                        vc.result = ResultCode(in);
                        if (in.Pick(6) == 0) continue;
                        vc.list = ReadList(in, [&](std::u16string*) {
                            return CKoPtr<IKoUnknown>(static_cast<PI::IView*>(new CView(ReadNodeCallbacks(in, 2))));
                        });
                    }
                    return CKoPtr<IKoUnknown>(static_cast<PI::ICpmHierarchy*>(new CHierarchy(std::move(viewCalls))));
                });
            }
            for (const Callback& hc : hierarchyCalls) {
                CKoPtr<IKoUnknown> first;
                // Item 0 is asked for whatever the list says of its count. The hierarchy reply is
                // thus expected to go on with a first item even if GetCount fails or claims 0, and
                // to give an empty array if that item is missing.
                if (hc.list) hc.list->GetItem(0, first.put());
                ExpectStage(hc.result, hc.list, static_cast<bool>(first), &expected, [&] {
                    // Items are the next stage's interface as they are (single-base classes).
                    auto* pHierarchy = static_cast<CHierarchy*>(reinterpret_cast<PI::ICpmHierarchy*>(first.get()));
                    // Since ReadViews and ReadNodes answer at once, completions come depth first:
                    // all that follows from one views callback is expected before the next one. A
                    // hierarchy without views callbacks adds nothing.
                    for (const CHierarchy::ViewCall& vc : pHierarchy->calls()) {
                        CKoPtr<IKoUnknown> firstView;
                        if (vc.list) vc.list->GetItem(0, firstView.put());
                        ExpectStage(vc.result, vc.list, static_cast<bool>(firstView), &expected, [&] {
                            auto* pView = static_cast<CView*>(reinterpret_cast<PI::IView*>(firstView.get()));
                            ExpectNodeCompletions(pView->calls(), &expected);
                        });
                    }
                });
            }
            CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrReply(
                new REP::CCpmGetHierarchiesReadReply(ptrPromise.get(), lcid));
            // Only this outermost stage is driven from here. The reply itself has to call
            // ReadViews and ReadNodes on the scripted objects to reach the later ones.
            for (const Callback& hc : hierarchyCalls) ptrReply->OnGetHierarchies(hc.result, nullptr, hc.list.get());
        }
    }
    if (!log->released) Fail("a reply kept the promise");
    // Number and order count as well as content, so a completion too many, one missing or two
    // swapped all fail.
    if (!Same(log->Completions(), expected))
        Fail("the promise saw other completions than the platform's answers call for");
    if (KoInternal::KoLiveObjectTotal().load() != g_liveAtStart) Fail("counted objects left alive");
    return 0;
}
