// The host's argument list and promise, loading of the add-on, reading of node records and the
// result-code table.
#include "sim/host/host.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/koarray.h"
#include "sim/kocore/kocore_sim.h"

namespace host {

// ---- CArguments ----

CArguments::~CArguments()
{
    // The vector holds plain KOVARIANTs, which do not release their contents themselves, so what
    // the Add methods stored is released here.
    for (KOVARIANT& value : m_values) KoVariantClear(&value);
}

void CArguments::AddInt32(int32_t value)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_INT32;
    v.lVal = value;
    m_values.push_back(v);
}

void CArguments::AddRefValue(const KoRefBlock* ref)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_REF;
    // Set before the copy so that a null ref still gives a well-formed REF variant.
    v.refVal = nullptr;
    if (ref) KoCopyREF(const_cast<REF>(ref), &v.refVal);
    // push_back copies the pointer, not the REF behind it, so ownership passes to m_values.
    // Clearing v here would leave the list with a dangling REF.
    m_values.push_back(v);
}

int32_t CArguments::Count(uint32_t* pCount)
{
    if (!pCount) return KO_R_INVALID_POINTER;
    *pCount = static_cast<uint32_t>(m_values.size());
    return KO_R_OK;
}

// Both checks come before the clear, so a bad index leaves the caller's value as it was. On
// success the caller owns the copy and has to clear it; pValue must point to an initialised
// variant.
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
    // The predicate makes this return at once if a completion came before the call, and ignores
    // spurious wake-ups. The mutex is released during the wait, which lets SetError and SetResult
    // in. After a timeout the returned state is still Pending.
    m_done.wait_for(lock, timeout, [this] { return m_outcome.state != State::Pending; });
    return m_outcome;
}

// A snapshot without waiting. Called after Wait, it can show a later completion through a
// completions count above 1.
CPromise::Outcome CPromise::Current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
}

int32_t CPromise::SetError(int32_t code, void*)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome.state = State::Error;
    m_outcome.code = code;
    // Drops the result of an earlier completion, so an outcome in state Error does not carry an
    // array. A result followed by an error ends as Error with completions at 2.
    m_outcome.result.reset();
    ++m_outcome.completions;
    m_done.notify_all();
    return KO_R_OK;
}

int32_t CPromise::SetResult(IKoArrayVariant* pResult)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null pResult also counts as a result and wakes the waiter; ReadRecords is what turns a
    // null array into an error.
    m_outcome.state = State::Result;
    m_outcome.code = 0;
    m_outcome.result = pResult;  // our own reference
    ++m_outcome.completions;
    m_done.notify_all();
    return KO_R_OK;
}

// ---- CAddon ----

std::unique_ptr<CAddon> CAddon::Load(const std::string& path, std::string& error)
{
    // The constructor is private, so make_unique cannot be used. From here an early return runs
    // the destructor, which undoes just the steps that were completed.
    std::unique_ptr<CAddon> addon(new CAddon);
    // RTLD_NOW resolves the symbols at loading, so a missing function is reported here and not at
    // its first call. RTLD_LOCAL keeps the add-on's symbols out of the lookup for libraries loaded
    // later.
    addon->m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!addon->m_library) {
        // Read once into why, because a call to dlerror also clears the message.
        const char* why = dlerror();
        error = "cannot load the add-on " + path + ": " + (why ? why : "unknown reason");
        return nullptr;
    }
    auto init = reinterpret_cast<KoInitModuleFn>(dlsym(addon->m_library, "KoInitModule"));
    auto exit = reinterpret_cast<KoExitModuleFn>(dlsym(addon->m_library, "KoExitModule"));
    auto create = reinterpret_cast<KoCreateInstanceModuleFn>(dlsym(addon->m_library, "KoCreateInstanceModule"));
    if (!init || !exit || !create) {
        error = path + " is not an add-on module: it lacks KoInitModule, KoExitModule or KoCreateInstanceModule";
        return nullptr;
    }
    const int32_t initialised = init();
    if (KoFailed(initialised)) {
        error = "the add-on's KoInitModule failed: " + DescribeCode(initialised);
        return nullptr;
    }
    // Recorded after KoInitModule succeeded, so Close does not call the exit function for a module
    // that failed to initialise.
    addon->m_exit = exit;
    addon->m_initialised = true;

    UUID iid{};
    KoUUIDFromString(REP::IID_IReportingExtension_Text, &iid);
    void* pv = nullptr;
    const int32_t created = create(REP::CLSID_Talvik, nullptr, iid, nullptr, &pv);
    if (KoFailed(created) || !pv) {
        // A success code with a null pointer is also a failure. It is described as KO_R_FAIL,
        // since the text of the success code would mislead.
        error = "the add-on did not create its component: " + DescribeCode(KoFailed(created) ? created : KO_R_FAIL);
        return nullptr;
    }
    addon->m_extension = CKoPtr<REP::IReportingExtension>::Attach(static_cast<REP::IReportingExtension*>(pv));
    return addon;
}

void CAddon::Close()
{
    // The component goes first because releasing it runs add-on code that needs the module
    // initialised. The flag makes a second call harmless, such as the destructor's after an
    // explicit Close.
    m_extension.reset();
    if (m_initialised) {
        m_exit();
        m_initialised = false;
    }
}

CAddon::~CAddon()
{
    Close();
    // Unloading comes last, as the component's code and m_exit lie in the library.
    if (m_library) dlclose(m_library);
}

// ---- records ----

namespace {

// The key lives as long as the returned owner. In the calls below that temporary lasts until the
// end of the full expression, which covers the lookup.
UniqueString MakeKey(const char* text)
{
    KOSTR key = nullptr;
    KoCreateKOSTRfromUTF8(text, KO_UTF8_ZERO_TERMINATED, &key);
    return UniqueString(key);
}

// A missing key and a value of another type both give an empty string, so a record with incomplete
// fields is still read.
std::string StringValue(IKoMapStringToVariant* map, const char* key)
{
    CVariant value;
    if (KoFailed(map->GetValue(MakeKey(key).get(), value.get())) || (*value).vt != KO_VT_STRING) return {};
    return KoSimToUTF8((*value).strVal);
}

}  // namespace

// Stops at the first element that is not a record and then leaves the earlier ones in out, so
// callers must go by the return value.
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
    for (uint32_t i = 0; i < size; ++i) {
        CVariant element;
        CKoPtr<IKoMapStringToVariant> map;
        // The order matters: punkVal has meaning after vt was found to be KO_VT_UNKNOWN, and it
        // must be non-null before QueryInterface is called through it.
        if (KoFailed(array->GetAt(i, element.get())) || (*element).vt != KO_VT_UNKNOWN || !(*element).punkVal ||
            KoFailed((*element).punkVal->QueryInterface(IID_IKoMapStringToVariant, map.put_void()))) {
            error = "element " + std::to_string(i) + " of the result is not a node record";
            return false;
        }
        Record record;
        record.name = StringValue(map.get(), "name");
        record.displayName = StringValue(map.get(), "displayName");
        record.path = StringValue(map.get(), "path");
        record.displayPath = StringValue(map.get(), "displayPath");
        {
            CVariant id;
            if (KoSucceeded(map->GetValue(MakeKey("id").get(), id.get())) && (*id).vt == KO_VT_REF && (*id).refVal) {
                // id clears its REF at the end of this block, so the record needs a copy of its
                // own. The text is taken from the original and does not depend on the copy.
                REF copy = nullptr;
                if (KoSucceeded(KoCopyREF((*id).refVal, &copy))) record.id.reset(copy);
                record.idText = KoSimRefToText((*id).refVal);
            }
        }
        {
            CVariant flag;
            // A missing or non-boolean value counts as no children; a nonzero boolVal counts as
            // true, not just 1.
            record.hasChildren = KoSucceeded(map->GetValue(MakeKey("hasChildren").get(), flag.get())) &&
                                 (*flag).vt == KO_VT_BOOL && (*flag).boolVal != 0;
        }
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

std::string Hex(int32_t code)
{
    char text[16];
    // The cast shows a negative code by its bits: -2147483648 prints as 0x80000000.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

std::string CodeName(int32_t code)
{
    for (const CodeEntry& entry : kCodes) {
        if (entry.code == code) return entry.name;
    }
    // The hexadecimal fallback is text that ParseCode reads back, and DescribeCode recognises it
    // by its "0x".
    return Hex(code);
}

bool ParseCode(const std::string& text, int32_t& code)
{
    for (const CodeEntry& entry : kCodes) {
        if (text == entry.name) {
            code = entry.code;
            return true;
        }
    }
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // The range covers signed and unsigned spellings of 32 bits: "-1" and "0xFFFFFFFF" both give
    // -1.
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) return false;
    code = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

std::string DescribeCode(int32_t code)
{
    const std::string name = CodeName(code);
    std::string out = name;
    if (name.rfind("0x", 0) != 0) out += " (" + Hex(code) + ")";
    // The core library's text, and its description where the text only repeats the name.
    KOSTR raw = nullptr;
    KoErrorInfoGetText(code, &raw);
    const std::string text = KoSimToUTF8(UniqueString(raw).get());
    // The UniqueString above has already freed the first text. Starting again from null keeps a
    // stale pointer from being freed a second time.
    raw = nullptr;
    KoErrorInfoGetDescription(code, &raw);
    const std::string description = KoSimToUTF8(UniqueString(raw).get());
    if (!text.empty() && text != name) out += ": " + text;
    // The separator depends on whether the text was added: with it the line reads "name (hex):
    // text - description", without it "name (hex): description".
    if (!description.empty() && description != text) out += (text.empty() || text == name ? ": " : " - ") + description;
    return out;
}

}  // namespace host
