// Counting fakes of the host's promise and of the platform objects that read replies are handed,
// plus a reader that turns a result array into plain node records for assertions.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/kobject.h"
#include "pi/pi_interfaces.h"
#include "platform/koarray.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/foundation/foundation_sim.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/counting_fakes.h"

namespace replies_test {

using testcommon::CallLog;
using testcommon::Counted;

inline KOSTR MakeString(const std::string& utf8)
{
    const std::u16string text = KoSimFromUTF8(utf8);
    return KoCreateString(text.c_str());
}

// The host's promise: records SetError and SetResult in order, keeps every array it is given with
// its own reference, and lets a test wait for a number of calls.
class RecordingPromise final : public Counted<REP::IReportingPromise> {
public:
    enum class Kind { kSetError, kSetResult };
    struct Call {
        Kind kind;
        int32_t code;  // SetError only
        void* detail;  // SetError only
        CKoPtr<IKoArrayVariant> array;  // SetResult only
        bool eventSetDuringCall = false;  // the watched event (WatchEvent) was already signalled
    };

    RecordingPromise() { m_label = "promise"; }

    int32_t PromiseReserved4() override { return Unexpected("slot 4"); }
    int32_t SetError(int32_t code, void* pDetail) override
    {
        Record(Call{Kind::kSetError, code, pDetail, nullptr});
        return KO_R_OK;
    }
    int32_t PromiseReserved6() override { return Unexpected("slot 6"); }
    int32_t PromiseReserved7() override { return Unexpected("slot 7"); }
    int32_t SetResult(IKoArrayVariant* pResult) override
    {
        Record(Call{Kind::kSetResult, 0, nullptr, CKoPtr<IKoArrayVariant>(pResult)});
        return KO_R_OK;
    }

    // A completion must be in the promise before the reply signals its event: each call notes
    // whether this event was signalled when it came.
    void WatchEvent(void* event) { m_watched.store(event); }

    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t SetErrorCount() const { return CountOf(Kind::kSetError); }
    size_t SetResultCount() const { return CountOf(Kind::kSetResult); }
    CKoPtr<IKoArrayVariant> LastArray() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
            if (it->kind == Kind::kSetResult) return it->array;
        }
        return nullptr;
    }
    // True once at least `count` completions arrived; false after the timeout.
    bool WaitForCalls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
    }
    // Drops the kept arrays (and with them the records they hold).
    void Clear()
    {
        std::vector<Call> calls;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            calls.swap(m_calls);
        }
    }

private:
    int32_t Unexpected(const char* slot)
    {
        ADD_FAILURE() << "promise " << slot << " called";
        return KO_R_NOT_IMPLEMENTED;
    }
    void Record(Call call)
    {
        if (void* event = m_watched.load()) call.eventSetDuringCall = sim::foundation::IsEventSet(event);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        m_changed.notify_all();
    }
    size_t CountOf(Kind kind) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const Call& call : m_calls) n += call.kind == kind ? 1 : 0;
        return n;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::atomic<void*> m_watched{nullptr};
};

// A display text: hands out a new string for any LCID (or leaves the out-value untouched).
class FakeMultilingualText final : public Counted<PI::IMultilingualText> {
public:
    explicit FakeMultilingualText(std::optional<std::string> text) : m_text(std::move(text)) {}

    int32_t MultilingualTextReserved4() override
    {
        ADD_FAILURE() << "IMultilingualText slot 4 called";
        return KO_R_NOT_IMPLEMENTED;
    }
    int32_t GetText(uint32_t lcid, KOSTR* pText) override
    {
        m_lastLcid.store(lcid);
        Log("GetText " + m_label);
        if (!m_text) return KO_R_FAIL;
        *pText = MakeString(*m_text);
        return KO_R_OK;
    }
    uint32_t LastLcid() const { return m_lastLcid.load(); }

private:
    std::optional<std::string> m_text;
    std::atomic<uint32_t> m_lastLcid{0};
};

// What a fake node hands out; every part is optional (absent: the out-value stays untouched).
struct NodeShape {
    std::optional<std::string> name;
    std::optional<std::string> displayName;  // absent: no display-name text object
    std::optional<std::array<uint32_t, 6>> id;
    std::optional<std::string> path;
    std::optional<std::string> displayPath;  // absent: no display-path text object
};

class FakeViewNode final : public Counted<PI::IViewNode> {
public:
    explicit FakeViewNode(NodeShape shape) : m_shape(std::move(shape))
    {
        if (m_shape.displayName) m_displayName = std::make_unique<FakeMultilingualText>(m_shape.displayName);
        if (m_shape.displayPath) m_displayPath = std::make_unique<FakeMultilingualText>(m_shape.displayPath);
    }
    void SetLog(CallLog* log, const std::string& label)
    {
        Counted<PI::IViewNode>::SetLog(log, label);
        if (m_displayName) m_displayName->SetLog(log, label + ".displayName");
        if (m_displayPath) m_displayPath->SetLog(log, label + ".displayPath");
    }

    int32_t ViewNodeReserved4() override { return Unexpected("slot 4"); }
    int32_t GetId(REF* pId) override
    {
        Log("GetId " + m_label);
        if (!m_shape.id) return KO_R_FAIL;
        uint32_t fields[6];
        for (int i = 0; i < 6; ++i) fields[i] = (*m_shape.id)[i];
        *pId = KoSimMakeREF(fields);
        return KO_R_OK;
    }
    int32_t GetName(KOSTR* pName, PI::IMultilingualText** ppDisplayName) override
    {
        Log("GetName " + m_label);
        if (m_shape.name) *pName = MakeString(*m_shape.name);
        if (m_displayName) m_displayName->AddRef(), *ppDisplayName = m_displayName.get();
        return KO_R_OK;
    }
    int32_t ViewNodeReserved7() override { return Unexpected("slot 7"); }
    int32_t GetPath(KOSTR* pPath, PI::IMultilingualText** ppDisplayPath) override
    {
        Log("GetPath " + m_label);
        if (m_shape.path) *pPath = MakeString(*m_shape.path);
        if (m_displayPath) m_displayPath->AddRef(), *ppDisplayPath = m_displayPath.get();
        return KO_R_OK;
    }

    FakeMultilingualText* DisplayName() const { return m_displayName.get(); }
    FakeMultilingualText* DisplayPath() const { return m_displayPath.get(); }

private:
    int32_t Unexpected(const char* slot)
    {
        ADD_FAILURE() << "IViewNode " << slot << " called";
        return KO_R_NOT_IMPLEMENTED;
    }

    NodeShape m_shape;
    std::unique_ptr<FakeMultilingualText> m_displayName;
    std::unique_ptr<FakeMultilingualText> m_displayPath;
};

// A result list over borrowed items. GetItem can be made to fail, or to succeed without an item,
// at chosen indexes; the reported count can differ from the number of items.
class FakeResultList final : public Counted<PI::IResultList> {
public:
    FakeResultList() { m_label = "list"; }
    explicit FakeResultList(std::vector<IKoUnknown*> items) : m_items(std::move(items)) { m_label = "list"; }

    void FailAt(uint32_t index) { m_failAt.insert(index); }
    void NullAt(uint32_t index) { m_nullAt.insert(index); }
    void ReportCount(uint32_t count) { m_reportedCount = count; }

    int32_t GetCount(uint32_t* pCount) override
    {
        m_countCalls.fetch_add(1);
        *pCount = m_reportedCount ? *m_reportedCount : static_cast<uint32_t>(m_items.size());
        return KO_R_OK;
    }
    int32_t GetItem(uint32_t index, IKoUnknown** ppItem) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_itemCalls.push_back(index);
        }
        if (m_failAt.count(index) || index >= m_items.size()) return KO_R_FAIL;
        if (m_nullAt.count(index) || !m_items[index]) return KO_R_OK;
        m_items[index]->AddRef();
        *ppItem = m_items[index];
        return KO_R_OK;
    }

    uint32_t CountCalls() const { return m_countCalls.load(); }
    std::vector<uint32_t> ItemCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_itemCalls;
    }

private:
    std::vector<IKoUnknown*> m_items;
    std::set<uint32_t> m_failAt;
    std::set<uint32_t> m_nullAt;
    std::optional<uint32_t> m_reportedCount;
    std::atomic<uint32_t> m_countCalls{0};
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_itemCalls;
};

// What a fake stage calls back with, synchronously, from inside the read call.
struct Callback {
    int32_t result = KO_R_OK;
    PI::IResultList* list = nullptr;
};

// A hierarchy: records ReadViews and keeps the reply referenced until the test drops it, as a
// platform does until it has called back.
class FakeHierarchy final : public Counted<PI::ICpmHierarchy> {
public:
    FakeHierarchy() { m_label = "hierarchy"; }
    explicit FakeHierarchy(Callback callback) : m_callback(callback) { m_label = "hierarchy"; }

    int32_t CpmHierarchyReserved4() override { return Unexpected(); }
    int32_t CpmHierarchyReserved5() override { return Unexpected(); }
    int32_t CpmHierarchyReserved6() override { return Unexpected(); }
    int32_t ReadViews(uint32_t lcid, PI::IViewReadReply* pReply) override
    {
        m_calls.fetch_add(1);
        m_lcid = lcid;
        m_ptrReply = pReply;
        if (m_callback) pReply->OnRead(m_callback->result, nullptr, m_callback->list);
        return KO_R_OK;
    }

    uint32_t ReadViewsCalls() const { return m_calls.load(); }
    uint32_t Lcid() const { return m_lcid; }
    PI::IViewReadReply* Reply() const { return m_ptrReply.get(); }
    void DropReply() { m_ptrReply.reset(); }

private:
    int32_t Unexpected()
    {
        ADD_FAILURE() << "ICpmHierarchy reserved slot called";
        return KO_R_NOT_IMPLEMENTED;
    }

    std::optional<Callback> m_callback;
    std::atomic<uint32_t> m_calls{0};
    uint32_t m_lcid = 0;
    CKoPtr<PI::IViewReadReply> m_ptrReply;
};

// A view: records ReadNodes and keeps the node reply referenced until the test drops it.
class FakeView final : public Counted<PI::IView> {
public:
    FakeView() { m_label = "view"; }
    explicit FakeView(Callback callback) : m_callback(callback) { m_label = "view"; }

    int32_t ViewReserved4() override { return Unexpected(); }
    int32_t ViewReserved5() override { return Unexpected(); }
    int32_t ViewReserved6() override { return Unexpected(); }
    int32_t ViewReserved7() override { return Unexpected(); }
    int32_t ReadNodes(uint32_t lcid, PI::IViewNodeReadReply* pReply) override
    {
        m_calls.fetch_add(1);
        m_lcid = lcid;
        m_ptrReply = pReply;
        if (m_callback) pReply->OnReadNodes(m_callback->result, nullptr, m_callback->list);
        return KO_R_OK;
    }

    uint32_t ReadNodesCalls() const { return m_calls.load(); }
    uint32_t Lcid() const { return m_lcid; }
    PI::IViewNodeReadReply* Reply() const { return m_ptrReply.get(); }
    void DropReply() { m_ptrReply.reset(); }

private:
    int32_t Unexpected()
    {
        ADD_FAILURE() << "IView reserved slot called";
        return KO_R_NOT_IMPLEMENTED;
    }

    std::optional<Callback> m_callback;
    std::atomic<uint32_t> m_calls{0};
    uint32_t m_lcid = 0;
    CKoPtr<PI::IViewNodeReadReply> m_ptrReply;
};

// ---- reading results ----

// One value of a node record in a comparable form.
struct RecordValue {
    uint16_t vt = KO_VT_EMPTY;
    bool isNull = false;  // a string or REF variant whose pointer is null
    std::string text;  // UTF-8 string, REF text form, "true"/"false" for a bool

    bool operator==(const RecordValue& other) const
    {
        return vt == other.vt && isNull == other.isNull && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& os, const RecordValue& value)
{
    return os << "{vt " << value.vt << (value.isNull ? ", null" : "") << ", \"" << value.text << "\"}";
}

inline RecordValue Str(const std::string& text) { return RecordValue{KO_VT_STRING, false, text}; }
inline RecordValue NullStr() { return RecordValue{KO_VT_STRING, true, ""}; }
inline RecordValue Ref(const std::string& text) { return RecordValue{KO_VT_REF, false, text}; }
inline RecordValue Empty() { return RecordValue{KO_VT_EMPTY, false, ""}; }
inline RecordValue True() { return RecordValue{KO_VT_BOOL, false, "true"}; }

struct NodeRecord {
    std::vector<std::string> keys;  // in the map's own order
    std::map<std::string, RecordValue> values;
    IKoUnknown* identity = nullptr;  // the map object, to compare records across arrays
};

inline RecordValue ReadValue(const KOVARIANT& v)
{
    RecordValue value;
    value.vt = v.vt;
    switch (v.vt) {
        case KO_VT_STRING:
            value.isNull = v.strVal == nullptr;
            value.text = KoSimToUTF8(v.strVal);
            break;
        case KO_VT_REF:
            value.isNull = v.refVal == nullptr;
            value.text = KoSimRefToText(v.refVal);
            break;
        case KO_VT_BOOL:
            value.text = v.boolVal ? "true" : "false";
            break;
        default:
            break;
    }
    return value;
}

// Reads every element of a result array as a node record (borrowing the elements).
inline std::vector<NodeRecord> ReadRecords(IKoArrayVariant* pArray)
{
    std::vector<NodeRecord> records;
    if (!pArray) {
        ADD_FAILURE() << "no array";
        return records;
    }
    uint32_t size = 0;
    EXPECT_EQ(pArray->GetSize(&size), KO_R_OK);
    for (uint32_t i = 0; i < size; ++i) {
        KOVARIANT* pElement = nullptr;
        EXPECT_EQ(pArray->GetAtPtr(i, &pElement), KO_R_OK);
        NodeRecord record;
        if (!pElement || pElement->vt != KO_VT_UNKNOWN || !pElement->punkVal) {
            ADD_FAILURE() << "element " << i << " is not an interface";
            records.push_back(record);
            continue;
        }
        record.identity = pElement->punkVal;
        CKoPtr<IKoMapStringToVariant> ptrMap;
        EXPECT_EQ(pElement->punkVal->QueryInterface(IID_IKoMapStringToVariant, ptrMap.put_void()), KO_R_OK);
        if (ptrMap) {
            uint32_t entries = 0;
            ptrMap->GetSize(&entries);
            for (uint32_t e = 0; e < entries; ++e) {
                KOSTR key = nullptr;
                ptrMap->GetKeyAt(e, &key);
                KOVARIANT* pValue = nullptr;
                ptrMap->GetAtPtr(e, &pValue);
                const std::string keyText = KoSimToUTF8(key);
                KoDestroyString(key);
                record.keys.push_back(keyText);
                if (pValue) record.values[keyText] = ReadValue(*pValue);
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

inline std::vector<std::string> Names(const std::vector<NodeRecord>& records)
{
    std::vector<std::string> names;
    for (const NodeRecord& record : records) {
        auto it = record.values.find("name");
        names.push_back(it == record.values.end() ? "<no name>" : it->second.text);
    }
    return names;
}

}  // namespace replies_test
