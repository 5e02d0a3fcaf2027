// The host kit: loading of the add-on, the argument list and promise, reading of node records
// and the result-code table.
#include "sim/host/kit/hostkit.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>

#include "sim/kocore/kocore_sim.h"
#include "sim/sys/library.h"

namespace host {

// ---- CAddonLibrary ----

std::unique_ptr<CAddonLibrary> CAddonLibrary::Open(const std::string& path, std::string& error)
{
    // The constructor is private, so make_unique cannot reach it. Each early return below destroys
    // this object, whose destructor closes any library opened so far.
    std::unique_ptr<CAddonLibrary> library(new CAddonLibrary);
    std::string why;
    library->m_library = sim::sys::Library::Open(path, why);
    if (!library->m_library) {
        error = "cannot load the add-on " + path + ": " + why;
        return nullptr;
    }
    library->m_init = reinterpret_cast<KoInitModuleFn>(library->Symbol("KoInitModule"));
    library->m_exit = reinterpret_cast<KoExitModuleFn>(library->Symbol("KoExitModule"));
    library->m_create = reinterpret_cast<KoCreateInstanceModuleFn>(library->Symbol("KoCreateInstanceModule"));
    // The three casts above do not test for null, so this check is what lets Init, Exit and Create
    // call through their pointers without one.
    if (!library->m_init || !library->m_exit || !library->m_create) {
        error = path + " is not an add-on module: it lacks KoInitModule, KoExitModule or KoCreateInstanceModule";
        return nullptr;
    }
    // Parsed once at load and kept in m_iid, so that Create has the id ready and a bad id shows up
    // before the module is initialised.
    if (KoFailed(KoUUIDFromString(REP::IID_IReportingExtension_Text, &library->m_iid))) {
        error = "the core library does not parse the extension's interface id";
        return nullptr;
    }
    return library;
}

// The pointer that the module hands out already carries a reference. attach takes that one over,
// where constructing a Ptr from the pointer would add a second and keep the component alive. A
// success code with a null pointer still gives a null Ptr, so callers test the pointer and not
// just the code.
sim::Ptr<REP::IReportingExtension> CAddonLibrary::Create(int32_t* pResult) const
{
    void* pv = nullptr;
    const int32_t created = m_create(REP::CLSID_Talvik, nullptr, m_iid, nullptr, &pv);
    if (pResult) *pResult = created;
    sim::Ptr<REP::IReportingExtension> extension;
    if (KoSucceeded(created)) extension.attach(static_cast<REP::IReportingExtension*>(pv));
    return extension;
}

void* CAddonLibrary::Symbol(const char* name) const { return m_library ? m_library->Symbol(name) : nullptr; }

// A missing symbol and a closed library both give -1, which keeps them apart from a real count of
// 0. The symbol is looked up on each call, so no stale address is kept after an unload.
int64_t CAddonLibrary::LiveObjects() const
{
    auto live = reinterpret_cast<int64_t (*)()>(Symbol("TalvikLiveObjects"));
    return live ? live() : -1;
}

// The three function pointers keep their old values, so Init, Exit and Create must not be called
// after this. Symbol and LiveObjects still may be: they test m_library.
void CAddonLibrary::Close() { m_library.reset(); }

bool CAddonLibrary::StillLoaded(const std::string& path) { return sim::sys::Library::IsLoaded(path); }

// ---- CAddon ----

std::unique_ptr<CAddon> CAddon::Load(const std::string& path, std::string& error)
{
    std::unique_ptr<CAddon> addon(new CAddon);
    addon->m_library = CAddonLibrary::Open(path, error);
    if (!addon->m_library) return nullptr;
    const int32_t initialised = addon->m_library->Init();
    if (KoFailed(initialised)) {
        error = "the add-on's KoInitModule failed: " + DescribeCode(initialised);
        return nullptr;
    }
    // Set before Create is tried: if that fails, the destructor runs Close, which then pairs the
    // successful Init with an Exit. A failed Init returns earlier with the flag still false, so no
    // Exit follows it.
    addon->m_initialised = true;
    int32_t created = KO_R_OK;
    addon->m_extension = addon->m_library->Create(&created);
    if (!addon->m_extension) {
        // Create may report success and still give no component. DescribeCode then gets KO_R_FAIL,
        // so that the message does not explain a failure with a success code.
        error = "the add-on did not create its component: " + DescribeCode(KoFailed(created) ? created : KO_R_FAIL);
        return nullptr;
    }
    return addon;
}

void CAddon::Close()
{
    // The component goes first, because its release runs add-on code that needs the module still
    // initialised. Clearing m_initialised makes a second Close harmless, which the destructor
    // relies on after an explicit one.
    m_extension.reset();
    if (m_initialised) {
        m_library->Exit();
        m_initialised = false;
    }
}

CAddon::~CAddon()
{
    Close();
    // m_library unloads the add-on as it goes.
}

// ---- CArguments ----

CArguments::~CArguments()
{
    for (KOVARIANT& value : m_values) KoVariantClear(&value);
}

// Stores the struct as it is, without KoVariantCopy, so whatever it points to now belongs to the
// list. A caller that also cleared its own variant would release the same content twice.
void CArguments::Add(KOVARIANT value) { m_values.push_back(value); }

void CArguments::AddInt32(int32_t value)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_INT32;
    v.lVal = value;
    Add(v);
}

void CArguments::AddRefValue(const KoRefBlock* ref)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_REF;
    v.refVal = nullptr;
    // With a null ref the tag stays KO_VT_REF and refVal stays null, so the add-on still finds an
    // argument of the expected type at this index.
    if (ref) KoCopyREF(const_cast<REF>(ref), &v.refVal);
    Add(v);
}

void CArguments::AddString(const std::u16string& text)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_STRING;
    v.strVal = KoCreateString(text.c_str());
    Add(v);
}

int32_t CArguments::Count(uint32_t* pCount)
{
    if (!pCount) return KO_R_INVALID_POINTER;
    *pCount = static_cast<uint32_t>(m_values.size());
    return KO_R_OK;
}

// pValue must point to an initialised variant, since KoVariantClear reads its tag to decide what
// to release. Both refusals come before that, so they leave the caller's default untouched: with
// two values, index 2 is refused.
int32_t CArguments::GetArgument(uint32_t index, KOVARIANT* pValue)
{
    if (!pValue) return KO_R_INVALID_POINTER;
    if (index >= m_values.size()) return KO_R_INVALID_ARGUMENTS;
    // The caller may have preset a default: clearing it first is what a copy into an
    // initialised variant does.
    KoVariantClear(pValue);
    return KoVariantCopy(pValue, &m_values[index]);
}

// ---- CPromise ----

CPromise::Outcome CPromise::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping, so a completion that came before Wait returns at
    // once, and a spurious wake-up goes back to waiting. Completions after the first do not
    // prolong the wait; Current shows them later.
    m_done.wait_for(lock, timeout, [this] { return m_outcome.state != State::Pending; });
    return m_outcome;
}

CPromise::Outcome CPromise::Current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
}

// Only the array is taken out. State and completions stay, so Current afterwards can report Result
// with a null result, just as when the add-on passed null.
void CPromise::DropResult()
{
    sim::Ptr<IKoArrayVariant> result;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        result.swap(m_outcome.result);
    }
    // Released outside the lock: dropping the records may take a while.
}

int32_t CPromise::SetError(int32_t code, void*)
{
    // Declared before the lock so that it is destroyed after it: the replaced array is then
    // released with m_mutex free. Swapping the two declarations would run that release, and
    // whatever it sets off, under the lock.
    sim::Ptr<IKoArrayVariant> replaced;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome.state = State::Error;
    m_outcome.code = code;
    replaced.swap(m_outcome.result);
    ++m_outcome.completions;
    m_done.notify_all();
    return KO_R_OK;
}

int32_t CPromise::SetResult(IKoArrayVariant* pResult)
{
    // Swapped with the kept array below, this then holds the previous one and, being declared
    // before the lock, releases it after unlocking. A null pResult is accepted and still counts as
    // a completion.
    sim::Ptr<IKoArrayVariant> replaced(pResult);  // our own reference
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome.state = State::Result;
    m_outcome.code = 0;
    replaced.swap(m_outcome.result);
    ++m_outcome.completions;
    m_done.notify_all();
    return KO_R_OK;
}

// ---- records ----

namespace {

struct RecordKey {
    const char* name;
    uint16_t vt;
};
// Indexed by CRecordKeys::Key, so the rows must stand in the order of that enum.
constexpr RecordKey kRecordKeys[CRecordKeys::kCount] = {
    {"name", KO_VT_STRING}, {"displayName", KO_VT_STRING}, {"id", KO_VT_REF},
    {"path", KO_VT_STRING}, {"displayPath", KO_VT_STRING}, {"hasChildren", KO_VT_BOOL}};
// Checked at compile time. Swapping the rows of "id" and "path" breaks the build, but swapping two
// string keys such as "name" and "path" passes, since just the tags are compared.
constexpr bool TagsAgree()
{
    for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
        if (kRecordKeys[k].vt != CRecordKeys::Tag(static_cast<CRecordKeys::Key>(k))) return false;
    }
    return true;
}
static_assert(TagsAgree(), "each key's tag is the one its table names");

std::u16string Units(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// False means that the element is no map at all. A map with missing, extra or wrongly tagged
// values still returns true: the fields that could be read are filled, the others keep their
// defaults, and wellFormed is false.
bool ReadRecordWith(const CRecordKeys& keys, IKoArrayVariant* array, uint32_t index, Record& out, std::string& error)
{
    out = Record();
    const sim::Ptr<IKoMapStringToVariant> map = RecordMapAt(array, index);
    if (!map) {
        error = "element " + std::to_string(index) + " of the result is not a node record";
        return false;
    }
    // May hold pointers into the map, so map has to outlive it. The texts and the REF are copied
    // into out before either goes.
    const CRecordValues values(keys, map.get());
    // The size is what catches extra keys: a record with the six keys and a seventh passes every
    // check in the loop but fails here.
    bool wellFormed = values.SizeKnown() && values.Size() == CRecordKeys::kCount;
    for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
        const auto key = static_cast<CRecordKeys::Key>(k);
        const uint16_t tag = CRecordKeys::Tag(key);
        const bool got = values.Has(key);
        const KOVARIANT& value = values[key];
        const uint16_t vt = got ? value.vt : KO_VT_EMPTY;
        // An "id" tagged KO_VT_EMPTY is accepted and leaves id null and idText empty. A record
        // without the "id" key is not well formed, nor is one whose "name" is empty-tagged.
        if (!got || (vt != tag && !(tag == KO_VT_REF && vt == KO_VT_EMPTY))) wellFormed = false;
        // The tag says which member of the variant is valid, so nothing below may read a value
        // whose tag differs.
        if (!got || vt != tag) continue;
        switch (key) {
            case CRecordKeys::kName:
                out.name = Units(value.strVal);
                break;
            case CRecordKeys::kDisplayName:
                out.displayName = Units(value.strVal);
                break;
            case CRecordKeys::kPath:
                out.path = Units(value.strVal);
                break;
            case CRecordKeys::kDisplayPath:
                out.displayPath = Units(value.strVal);
                break;
            case CRecordKeys::kId:
                if (value.refVal) {
                    KoCopyREF(value.refVal, out.id.put());
                    out.idText = KoSimRefToText(value.refVal);
                }
                break;
            case CRecordKeys::kHasChildren:
                out.hasChildren = value.boolVal != 0;
                // A value of 0 is read as false and also makes the record ill formed.
                if (value.boolVal != 1) wellFormed = false;
                break;
            case CRecordKeys::kCount:
                break;
        }
    }
    out.wellFormed = wellFormed;
    return true;
}

}  // namespace

CRecordKeys::CRecordKeys()
{
    for (unsigned k = 0; k < kCount; ++k) {
        // The result is not looked at here: a key that could not be made stays null, which Made
        // reports and the loop below turns into unknown positions.
        KoCreateKOSTRfromUTF8(kRecordKeys[k].name, KO_UTF8_ZERO_TERMINATED, m_keys[k].put());
    }
    // A key's position is the number of keys that order before it, as the map orders them.
    m_positionsKnown = true;
    // If the library compares by code unit, the order is displayName, displayPath, hasChildren,
    // id, name, path. "name" then has four keys before it and gets position 4, and "displayName"
    // gets 0.
    for (unsigned k = 0; k < kCount; ++k) {
        uint32_t before = 0;
        for (unsigned other = 0; other < kCount; ++other) {
            if (other == k) continue;
            // Starts at 1, "not before", so a comparison that was skipped or failed adds nothing
            // to the count.
            int32_t order = 1;
            if (!m_keys[k] || !m_keys[other] ||
                KoFailed(KoCompareString(m_keys[other].get(), m_keys[k].get(), &order)) || order == 0) {
                m_positionsKnown = false;
            }
            if (order < 0) ++before;
        }
        m_positions[k] = before;
    }
    // Positions that are not each key's own place are no order at all.
    bool taken[kCount] = {};
    // Six different positions below six fill every place once. A comparison that contradicts
    // itself would give two keys the same count, and the second of them is caught by taken.
    for (unsigned k = 0; k < kCount && m_positionsKnown; ++k) {
        if (m_positions[k] >= kCount || taken[m_positions[k]]) m_positionsKnown = false;
        if (m_positionsKnown) taken[m_positions[k]] = true;
    }
}

// Tries to borrow all six values and otherwise copies all six. Borrowed pointers belong to the
// map, so the caller must keep it alive and unchanged while it uses this object.
CRecordValues::CRecordValues(const CRecordKeys& keys, IKoMapStringToVariant* map)
{
    m_sizeKnown = KoSucceeded(map->GetSize(&m_size));
    // In place: the record has the six keys and no other, so each stands at its position.
    bool inPlace = keys.PositionsKnown() && m_sizeKnown && m_size == CRecordKeys::kCount;
    // Six keys found in a map of size six leave no room for another, which is what makes the
    // precomputed positions valid for this map.
    for (unsigned k = 0; k < CRecordKeys::kCount && inPlace; ++k) {
        bool found = false;
        inPlace = KoSucceeded(map->ContainsKey(keys[static_cast<CRecordKeys::Key>(k)], &found)) && found;
    }
    for (unsigned k = 0; k < CRecordKeys::kCount && inPlace; ++k) {
        KOVARIANT* value = nullptr;
        // One failed or null answer ends the borrowing. The loop below then overwrites every
        // pointer with a copy, so no null from here survives.
        inPlace = KoSucceeded(map->GetAtPtr(keys.Position(static_cast<CRecordKeys::Key>(k)), &value)) && value;
        m_values[k] = value;
    }
    for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
        if (inPlace) {
            m_has[k] = true;
            continue;
        }
        // Made even when the key turns out to be missing, so that operator[] has a variant to
        // refer to whatever Has says.
        sim::Variant& copy = m_copies[k].emplace();
        m_has[k] = KoSucceeded(map->GetValue(keys[static_cast<CRecordKeys::Key>(k)], copy.put()));
        m_values[k] = copy.addressof();
    }
}

const char* CRecordKeys::Name(Key key) { return kRecordKeys[key].name; }

bool CRecordKeys::Made() const
{
    for (const sim::String& key : m_keys) {
        if (!key) return false;
    }
    return true;
}

const CRecordKeys& CRecordKeys::Shared(std::optional<CRecordKeys>& own)
{
    // Never destroyed: a reader may run while the process ends, and the core library's strings
    // outlive every reader that way.
    static std::atomic<const CRecordKeys*> shared{nullptr};
    if (const CRecordKeys* keys = shared.load(std::memory_order_acquire)) return *keys;
    std::unique_ptr<CRecordKeys> made(new (std::nothrow) CRecordKeys);
    // The fallback lives in the caller's own, so the returned reference is valid just as long as
    // that optional is left alone.
    if (!made || !made->Made()) return own.emplace();
    const CRecordKeys* expected = nullptr;
    // Threads may race to build the first set. The winner's is published and released from its
    // unique_ptr; a loser finds the winner's pointer in expected, returns that, and its own set is
    // deleted.
    if (shared.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
}

sim::Ptr<IKoMapStringToVariant> RecordMapAt(IKoArrayVariant* array, uint32_t index)
{
    sim::Ptr<IKoMapStringToVariant> map;
    if (!array) return map;
    // Borrowed where the array lends its elements (no copy of the variant, no count taken for it);
    // else a copy.
    KOVARIANT* borrowed = nullptr;
    // Declared out here because element may point into it until QueryInterface has run.
    std::optional<sim::Variant> copy;
    const KOVARIANT* element = nullptr;
    if (KoSucceeded(array->GetAtPtr(index, &borrowed)) && borrowed) {
        element = borrowed;
    } else if (KoSucceeded(array->GetAt(index, copy.emplace().put()))) {
        element = copy->addressof();
    }
    // The tag is tested before punkVal is read, as another type of variant keeps other data there.
    if (element && element->vt == KO_VT_UNKNOWN && element->punkVal) {
        element->punkVal->QueryInterface(IID_IKoMapStringToVariant, map.put_void());
    }
    return map;
}

std::string Utf8(const std::u16string& text) { return KoSimToUTF8(text.c_str()); }

// Makes the six key strings anew on each call; ReadRecords shares one set across a whole array.
bool ReadRecord(IKoArrayVariant* array, uint32_t index, Record& out, std::string& error)
{
    const CRecordKeys keys;
    return ReadRecordWith(keys, array, index, out, error);
}

// An empty array succeeds with no records, and ill-formed records are kept in the list. On failure
// out holds the records before the bad one: if element 2 is no map, elements 0 and 1 remain.
bool ReadRecords(IKoArrayVariant* array, std::vector<Record>& out, std::string& error)
{
    out.clear();
    if (!array) {
        error = "the add-on completed the request without a result array";
        return false;
    }
    uint32_t size = 0;
    if (KoFailed(array->GetSize(&size))) {
        error = "the result array does not tell its size";
        return false;
    }
    const CRecordKeys keys;  // once for every record of the read
    out.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
        Record record;
        if (!ReadRecordWith(keys, array, i, record, error)) return false;
        out.push_back(std::move(record));
    }
    return true;
}

// ---- codes ----

namespace {

struct CodeEntry {
    int32_t code;
    const char* name;
};
constexpr CodeEntry kCodes[] = {
    {KO_R_OK, "KO_R_OK"},
    {KO_R_FAIL, "KO_R_FAIL"},
    {KO_R_NOT_IMPLEMENTED, "KO_R_NOT_IMPLEMENTED"},
    {KO_R_INVALID_ARGUMENTS, "KO_R_INVALID_ARGUMENTS"},
    {KO_R_INVALID_POINTER, "KO_R_INVALID_POINTER"},
    {KO_R_NO_INTERFACE, "KO_R_NO_INTERFACE"},
    {KO_R_INVALID_OBJECT_STATE, "KO_R_INVALID_OBJECT_STATE"},
    {KO_R_NO_MORE_DATA, "KO_R_NO_MORE_DATA"},
    {KO_R_CLASS_NOT_AVAILABLE, "KO_R_CLASS_NOT_AVAILABLE"},
};

}  // namespace

std::string CodeHex(int32_t code)
{
    // "0x", eight digits and the terminator take 11 bytes. The cast to unsigned prints a negative
    // code as its bit pattern, so -1 gives 0xFFFFFFFF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string CodeName(int32_t code)
{
    for (const CodeEntry& entry : kCodes) {
        if (entry.code == code) return entry.name;
    }
    return CodeHex(code);
}

// Accepts the table's names exactly as written. The hexadecimal text that CodeName gives for other
// codes is not parsed back.
std::optional<int32_t> CodeFromName(std::string_view name)
{
    for (const CodeEntry& entry : kCodes) {
        if (name == entry.name) return entry.code;
    }
    return std::nullopt;
}

std::string DescribeCode(int32_t code)
{
    const std::string name = CodeName(code);
    std::string out = name;
    // A name starting with "0x" is already CodeName's hexadecimal fallback, so the number is not
    // repeated in parentheses.
    if (name.rfind("0x", 0) != 0) out += " (" + CodeHex(code) + ")";
    // The core library's text, and its description where the text only repeats the name.
    sim::String raw;
    KoErrorInfoGetText(code, raw.put());
    // Copied out before raw is filled again with the description.
    const std::string text = KoSimToUTF8(raw.get());
    KoErrorInfoGetDescription(code, raw.put());
    const std::string description = KoSimToUTF8(raw.get());
    if (!text.empty() && text != name) out += ": " + text;
    // The separator depends on whether the text was written. With text T and description D the end
    // reads ": T - D"; if T is empty or equals the name, it reads ": D". A description equal to
    // the text is left out.
    if (!description.empty() && description != text) out += (text.empty() || text == name ? ": " : " - ") + description;
    return out;
}

}  // namespace host
