// The reporting host's kit: what every host of the add-on needs, written once for the host
// (talvik-host), the benchmarks and the tests.
//
//   CAddonLibrary  the add-on loaded as the reporting service loads it (sim/sys/library.h: every
//                  symbol bound at load, kept to itself), the three module functions by name,
//                  unloaded on Close;
//   CAddon         a loaded library with its module initialised and its one component created:
//                  Activate, Invoke, Deactivate; Close releases the component and exits the module;
//   CArguments     the argument list of one invocation (REP::IReportingArguments);
//   CPromise       the promise of one invocation (REP::IReportingPromise), waited for with a timeout;
//   ReadRecords    the node records of a result array as plain structs.
//
// A host calls the add-on through the kit's one call (sim/host/kit/hostcall.h: one outcome, final
// when the add-on lets go of the promise) and writes records as JSON through its one writer
// (sim/host/kit/recordjson.h); the promise below is for tests and benchmarks that watch the add-on
// complete it.
//
// Usage:
//
//   std::string error;
//   std::unique_ptr<host::CAddon> addon = host::CAddon::Load(path, error);
//   if (!addon || KoFailed(addon->Activate())) ...;
//   sim::Ptr<host::CArguments> arguments = sim::Make<host::CArguments>();
//   arguments->AddRefValue(parent);  // a copy of the parent's REF
//   arguments->AddInt32(1033);
//   sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
//   if (KoSucceeded(addon->Invoke(2, arguments.get(), promise.get()))) {
//       host::CPromise::Outcome outcome = promise->Wait(std::chrono::seconds(10));
//       std::vector<host::Record> records;
//       if (outcome.state == host::CPromise::State::Result &&
//           host::ReadRecords(outcome.result.get(), records, error)) ...;
//   }
//   addon->Deactivate();
//   addon->Close();  // after the platform has run its last callback into the add-on
//
// The promise and the argument list are counted objects: the add-on keeps its own references for
// as long as it needs them, so an answer that arrives after the waiter gave up (a timeout) lands
// on a live promise and is dropped with it when the add-on lets go. Tests that record what the
// add-on does derive from CArguments and CPromise and call the base.
//
// The kit is part of the stand-ins: it sees only the platform's declarations and the stand-in core
// library's extras, never the add-on's own code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/koarray.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/common/simobject.h"
#include "sim/sys/library.h"

namespace host {

// The add-on's two methods: the first view's top nodes, and the children of a node.
constexpr uint32_t kMethodHierarchy = 1;
constexpr uint32_t kMethodChildren = 2;

// ---- loader ----

// The add-on library and its three module functions. Loading binds nothing else; every step of
// the module's life is the caller's.
class CAddonLibrary {
public:
    // Null on failure, with error set to a sentence for the user.
    static std::unique_ptr<CAddonLibrary> Open(const std::string& path, std::string& error);
    ~CAddonLibrary() { Close(); }
    CAddonLibrary(const CAddonLibrary&) = delete;
    CAddonLibrary& operator=(const CAddonLibrary&) = delete;

    int32_t Init() const { return m_init(); }
    int32_t Exit() const { return m_exit(); }
    // KoCreateInstanceModule for the add-on's class, asking for REP::IReportingExtension. Null on
    // failure; *pResult (if given) gets the call's result.
    sim::Ptr<REP::IReportingExtension> Create(int32_t* pResult = nullptr) const;
    // Any other exported symbol (the counted test variant's live-object queries), or null.
    void* Symbol(const char* name) const;
    // The live objects that a counted test build of the add-on reports, or -1 when the library
    // does not count. Asked between the module's exit and its unload.
    int64_t LiveObjects() const;
    // Unloads it: the caller has ended the module's life first.
    void Close();
    bool IsOpen() const { return m_library != nullptr; }

    // Whether the loader still has the library at path (after Close: whether the unload took it away).
    static bool StillLoaded(const std::string& path);

private:
    CAddonLibrary() = default;
    std::unique_ptr<sim::sys::Library> m_library;
    KoInitModuleFn m_init = nullptr;
    KoExitModuleFn m_exit = nullptr;
    KoCreateInstanceModuleFn m_create = nullptr;
    UUID m_iid{};
};

// The add-on as a host runs it: loaded, its module initialised and its component created.
// Destruction closes it (if Close was not called) and unloads the library: the platform must have
// run all its callbacks into the add-on before.
class CAddon {
public:
    // Null on failure, with error set to a sentence for the user.
    static std::unique_ptr<CAddon> Load(const std::string& path, std::string& error);
    ~CAddon();
    CAddon(const CAddon&) = delete;
    CAddon& operator=(const CAddon&) = delete;

    REP::IReportingExtension* extension() const { return m_extension.get(); }
    CAddonLibrary& library() const { return *m_library; }

    int32_t Activate() const { return m_extension->Activate(); }
    int32_t Deactivate() const { return m_extension->Deactivate(); }
    int32_t Invoke(uint32_t method, REP::IReportingArguments* arguments, REP::IReportingPromise* promise) const
    {
        return m_extension->Invoke(method, arguments, promise);
    }
    // Releases the component and exits the module; the library stays loaded until destruction.
    void Close();

private:
    CAddon() = default;
    std::unique_ptr<CAddonLibrary> m_library;
    bool m_initialised = false;
    sim::Ptr<REP::IReportingExtension> m_extension;
};

// ---- argument list ----

// The argument list of one invocation. Owns its variants; GetArgument hands out copies. Filled
// before it is handed to the add-on, read-only afterwards.
class CArguments : public sim::Object<CArguments, REP::IReportingArguments> {
public:
    static constexpr sim::InterfaceEntry<CArguments> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CArguments, IID_IKoUnknown, REP::IReportingArguments)};

    // Room for the usual lists (a REF and an LCID) at once.
    CArguments() { m_values.reserve(2); }
    virtual ~CArguments();

    void AddInt32(int32_t value);
    // Keeps a copy of ref (null gives a REF variant holding null).
    void AddRefValue(const KoRefBlock* ref);
    // A string of these UTF-16 units (up to the first zero, as a KOSTR reads).
    void AddString(const std::u16string& text);
    // Takes the variant over; it is cleared when the list goes.
    void Add(KOVARIANT value);
    size_t size() const { return m_values.size(); }

    int32_t Count(uint32_t* pCount) override;
    int32_t GetArgument(uint32_t index, KOVARIANT* pValue) override;

private:
    std::vector<KOVARIANT> m_values;
};

// ---- promise ----

// The promise of one invocation. Completions come on platform threads; the host waits.
class CPromise : public sim::Object<CPromise, REP::IReportingPromise> {
public:
    static constexpr sim::InterfaceEntry<CPromise> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CPromise, IID_IKoUnknown, REP::IReportingPromise)};

    enum class State { Pending, Result, Error };
    struct Outcome {
        State state = State::Pending;
        int32_t code = 0;  // for Error
        sim::Ptr<IKoArrayVariant> result;  // for Result; null if the add-on passed null
        unsigned completions = 0;  // a later completion replaces an earlier one
    };

    CPromise() = default;
    virtual ~CPromise() = default;

    // Waits until the first completion or until the timeout; then the latest outcome (Pending on
    // timeout).
    Outcome Wait(std::chrono::milliseconds timeout);
    Outcome Current();
    // Drops the kept result (the records go with it, unless someone else holds them).
    void DropResult();

    int32_t PromiseReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetError(int32_t code, void* pDetail) override;
    int32_t PromiseReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t PromiseReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetResult(IKoArrayVariant* pResult) override;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    Outcome m_outcome;
};

// ---- records ----

// One node record as the host reads it. The texts are the UTF-16 units the add-on gave (up to a
// string's first zero); Utf8 makes them printable.
struct Record {
    std::u16string name, displayName, path, displayPath;
    std::string idText;  // the REF's text form, "" when the record has no REF
    sim::Ref id;  // a copy of the record's REF, null when it has none
    bool hasChildren = false;
    // The record has exactly the six keys, each with its tag ("id" may be empty), and
    // "hasChildren" is true.
    bool wellFormed = false;
};

// The six keys of a node record, in the record's own order, as core library strings: made once
// for a read of many records.
class CRecordKeys {
public:
    enum Key : unsigned { kName, kDisplayName, kId, kPath, kDisplayPath, kHasChildren, kCount };
    CRecordKeys();
    KOSTR operator[](Key key) const { return m_keys[key].get(); }
    static const char* Name(Key key);
    // The key's tag: KO_VT_STRING, KO_VT_REF ("id", which may also be empty) or KO_VT_BOOL.
    static constexpr uint16_t Tag(Key key)
    {
        return key == kId ? KO_VT_REF : key == kHasChildren ? KO_VT_BOOL : KO_VT_STRING;
    }
    // Whether every key was made (the core library may run out of memory).
    bool Made() const;
    // Keys made once for the process and kept until it ends, for the readers of many answers;
    // when they cannot be made, own is made for the caller instead (and tried again next time).
    static const CRecordKeys& Shared(std::optional<CRecordKeys>& own);

    // A record's map is also an array of its values in key order (the core library's
    // KoCompareString): in a record with exactly the six keys, where each one stands. False when
    // the core library does not order them.
    bool PositionsKnown() const { return m_positionsKnown; }
    uint32_t Position(Key key) const { return m_positions[key]; }

private:
    sim::String m_keys[kCount];
    uint32_t m_positions[kCount] = {};
    bool m_positionsKnown = false;
};

// The six values of one record. A record with exactly the six keys lends them in place (no copy
// of its texts); any other is asked key by key for copies.
class CRecordValues {
public:
    CRecordValues(const CRecordKeys& keys, IKoMapStringToVariant* map);
    CRecordValues(const CRecordValues&) = delete;
    CRecordValues& operator=(const CRecordValues&) = delete;

    // Whether the record has the key; its value (an empty variant when it has not).
    bool Has(CRecordKeys::Key key) const { return m_has[key]; }
    const KOVARIANT& operator[](CRecordKeys::Key key) const { return *m_values[key]; }
    // The record's number of keys, if it tells.
    bool SizeKnown() const { return m_sizeKnown; }
    uint32_t Size() const { return m_size; }

private:
    const KOVARIANT* m_values[CRecordKeys::kCount] = {};
    bool m_has[CRecordKeys::kCount] = {};
    std::optional<sim::Variant> m_copies[CRecordKeys::kCount];  // made only when asked for
    uint32_t m_size = 0;
    bool m_sizeKnown = false;
};

// Element `index` of a result array as a record's map (read in place where the array lends its
// elements, else copied out), or null when it is not a map of strings to variants.
sim::Ptr<IKoMapStringToVariant> RecordMapAt(IKoArrayVariant* array, uint32_t index);

// Reads element `index` of a result array as a node record. False, with error set, when the
// element is not a record (a map of strings to variants).
bool ReadRecord(IKoArrayVariant* array, uint32_t index, Record& out, std::string& error);
// Reads every element of a result array. False, with error set, when the array is null or an
// element is not a record.
bool ReadRecords(IKoArrayVariant* array, std::vector<Record>& out, std::string& error);

// UTF-8 of a record's text; what is not valid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string Utf8(const std::u16string& text);

// ---- result codes ----

// A result code as eight hexadecimal digits ("0x80000001").
std::string CodeHex(int32_t code);
// "KO_R_INVALID_ARGUMENTS" for a known code, else "0x80001234"; never empty.
std::string CodeName(int32_t code);
// The code CodeName calls `name` (a KO_R_ name), if it is one.
std::optional<int32_t> CodeFromName(std::string_view name);
// "KO_R_FAIL (0x80000000): <the core library's text>".
std::string DescribeCode(int32_t code);

}  // namespace host
