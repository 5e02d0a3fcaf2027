// Counting fake replies and small readers of platform objects for the plant tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pi/pi_interfaces.h"
#include "platform/kocore.h"
#include "sim/common/simobject.h"
#include "sim/kocore/kocore_sim.h"

namespace plant_test {

enum class ReplyKind { Hierarchies, Views, Nodes };

struct ReplyCall {
    ReplyKind kind;
    int32_t result;
    sim::Ptr<PI::IResultList> list;  // kept so that the test can read it after the callback
    std::thread::id thread;
};

// Answers all three reply interfaces and records every callback in order.
class CFakeReply final
    : public sim::Object<CFakeReply, PI::ICpmHierarchyReadReply, PI::IViewReadReply, PI::IViewNodeReadReply> {
public:
    static constexpr sim::InterfaceEntry<CFakeReply> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CFakeReply, IID_IKoUnknown, PI::IViewNodeReadReply),
        SIM_INTERFACE_ENTRY(CFakeReply, PI::IID_ICpmHierarchyReadReply, PI::ICpmHierarchyReadReply),
        SIM_INTERFACE_ENTRY(CFakeReply, PI::IID_IViewNodeReadReply, PI::IViewNodeReadReply)};

    void OnGetHierarchies(int32_t result, void*, PI::IResultList* list) override
    {
        Record(ReplyKind::Hierarchies, result, list);
    }
    void OnRead(int32_t result, void*, PI::IResultList* list) override { Record(ReplyKind::Views, result, list); }
    void OnReadNodes(int32_t result, void*, PI::IResultList* list) override { Record(ReplyKind::Nodes, result, list); }

    std::vector<ReplyCall> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Waits (30 s at most) until at least n callbacks have arrived.
    bool WaitForCalls(size_t n) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::seconds(30), [&] { return m_calls.size() >= n; });
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    void Record(ReplyKind kind, int32_t result, PI::IResultList* list)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({kind, result, sim::Ptr<PI::IResultList>(list), std::this_thread::get_id()});
        m_arrived.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<ReplyCall> m_calls;
};

// The items of a list in order; a GetItem that succeeds without an item gives a null entry.
inline std::vector<sim::Ptr<IKoUnknown>> Items(PI::IResultList* list)
{
    std::vector<sim::Ptr<IKoUnknown>> items;
    uint32_t count = 0;
    if (!list || KoFailed(list->GetCount(&count))) return items;
    for (uint32_t i = 0; i < count; ++i) {
        sim::Ptr<IKoUnknown> item;
        list->GetItem(i, item.put());
        items.push_back(std::move(item));
    }
    return items;
}

// The item as the interface of the next stage, the way a reply uses it: without a query.
template <class I> I* As(const sim::Ptr<IKoUnknown>& item) { return reinterpret_cast<I*>(item.get()); }

using UniqueString = sim::String;

inline std::string Utf8(const UniqueString& s) { return KoSimToUTF8(s.get()); }

struct NodeTexts {
    std::string name, displayName, path, displayPath, id;
};

// Everything a node hands out, read for one LCID; every out-value is released here.
inline NodeTexts ReadNode(PI::IViewNode* node, uint32_t lcid)
{
    NodeTexts out;
    KOSTR raw = nullptr;
    sim::Ptr<PI::IMultilingualText> text;
    node->GetName(&raw, text.put());
    out.name = Utf8(UniqueString(raw));
    if (text) {
        raw = nullptr;
        text->GetText(lcid, &raw);
        out.displayName = Utf8(UniqueString(raw));
    }
    raw = nullptr;
    node->GetPath(&raw, text.put());
    out.path = Utf8(UniqueString(raw));
    if (text) {
        raw = nullptr;
        text->GetText(lcid, &raw);
        out.displayPath = Utf8(UniqueString(raw));
    }
    REF ref = nullptr;
    node->GetId(&ref);
    out.id = KoSimRefToText(ref);
    KoDestroyREF(ref);
    return out;
}

}  // namespace plant_test
