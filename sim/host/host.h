// The reporting host's side of an invocation: its argument list and promise, the loaded add-on,
// the node records read back from a result, and the names and texts of result codes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/kobject.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/plant/plant.h"

namespace host {

// Owns one variant: initialised on construction, cleared on destruction.
class CVariant {
public:
    CVariant() noexcept { KoVariantInit(&m_value); }
    ~CVariant() { KoVariantClear(&m_value); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;
    KOVARIANT* get() noexcept { return &m_value; }
    const KOVARIANT& operator*() const noexcept { return m_value; }

private:
    KOVARIANT m_value;
};

struct StringDeleter {
    void operator()(char16_t* s) const noexcept { KoDestroyString(s); }
};
using UniqueString = std::unique_ptr<char16_t, StringDeleter>;

// The argument list of one invocation. Owns its variants; GetArgument hands out copies.
class CArguments final : public CKoObject<CArguments, REP::IReportingArguments> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CArguments> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CArguments, IID_IKoUnknown, REP::IReportingArguments)};

    ~CArguments();
    void AddInt32(int32_t value);
    // Keeps a copy of ref (null gives a REF variant holding null).
    void AddRefValue(const KoRefBlock* ref);

    int32_t Count(uint32_t* pCount) override;
    int32_t GetArgument(uint32_t index, KOVARIANT* pValue) override;

private:
    std::vector<KOVARIANT> m_values;
};

// The promise of one invocation. Completions come on platform threads; the host waits.
class CPromise final : public CKoObject<CPromise, REP::IReportingPromise> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CPromise> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CPromise, IID_IKoUnknown, REP::IReportingPromise)};

    enum class State { Pending, Result, Error };
    struct Outcome {
        State state = State::Pending;
        int32_t code = 0;                // for Error
        CKoPtr<IKoArrayVariant> result;  // for Result; may be null if the add-on passed null
        unsigned completions = 0;        // a later completion replaces an earlier one
    };

    // Waits until the first completion or until the timeout; then the latest outcome.
    Outcome Wait(std::chrono::milliseconds timeout);
    Outcome Current();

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

// The add-on library, loaded with its module initialised and its one component created.
// Destruction releases the component, exits the module and unloads the library: the platform
// must have run all its callbacks into the add-on before (Platform::Shutdown).
class CAddon {
public:
    // Null on failure, with error set to a sentence for the user.
    static std::unique_ptr<CAddon> Load(const std::string& path, std::string& error);
    ~CAddon();
    CAddon(const CAddon&) = delete;
    CAddon& operator=(const CAddon&) = delete;

    REP::IReportingExtension* extension() const { return m_extension.get(); }
    // Releases the component and exits the module; the library stays loaded until destruction.
    void Close();

private:
    CAddon() = default;
    void* m_library = nullptr;
    KoExitModuleFn m_exit = nullptr;
    bool m_initialised = false;
    CKoPtr<REP::IReportingExtension> m_extension;
};

// One node record as the host reads it.
struct Record {
    std::string name, displayName, path, displayPath;
    std::string idText;         // the REF's text form, "" when the record has no REF
    sim::plant::UniqueRef id;   // a copy of the record's REF, null when it has none
    bool hasChildren = false;
};

// Reads every element of a result array as a node record. False, with error set, when an
// element is not a record.
bool ReadRecords(IKoArrayVariant* array, std::vector<Record>& out, std::string& error);

// "KO_R_INVALID_ARGUMENTS" for a known code, else "0x80001234"; never empty.
std::string CodeName(int32_t code);
// Parses a code name or a number (decimal, or hexadecimal with 0x); false when it is neither.
bool ParseCode(const std::string& text, int32_t& code);
// "KO_R_FAIL (0x80000000): <the core library's text>".
std::string DescribeCode(int32_t code);

}  // namespace host
