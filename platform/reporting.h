// The reporting host's interfaces: the extension and method interfaces it calls, and the argument
// list and promise it hands to every invocation.
#pragma once

#include "platform/koarray.h"
#include "platform/kotypes.h"

namespace REP {

struct IReportingArguments : IKoUnknown {
    // *pCount is preset to 0 by the caller.
    virtual int32_t Count(uint32_t* pCount) = 0;
    // *pValue was initialised by the caller; on success it holds a copy that the caller clears.
    virtual int32_t GetArgument(uint32_t index, KOVARIANT* pValue) = 0;

protected:
    ~IReportingArguments() = default;
};

struct IReportingPromise : IKoUnknown {
    virtual int32_t PromiseReserved4() = 0;
    virtual int32_t SetError(int32_t code, void* pDetail) = 0;
    virtual int32_t PromiseReserved6() = 0;
    virtual int32_t PromiseReserved7() = 0;
    // The promise takes its own reference if it keeps the array.
    virtual int32_t SetResult(IKoArrayVariant* pResult) = 0;

protected:
    ~IReportingPromise() = default;
};

struct IReportingExtension : IKoComponentLifecycle {
    virtual int32_t Invoke(uint32_t methodId, IReportingArguments* pArguments, IReportingPromise* pPromise) = 0;

protected:
    ~IReportingExtension() = default;
};

struct IReportingMethod : IKoComponentLifecycle {
    virtual int32_t Invoke(IReportingArguments* pArguments, IReportingPromise* pPromise) = 0;

protected:
    ~IReportingMethod() = default;
};

// The add-on obtains this id by parsing the text at load time; hosts may do the same.
constexpr const char* IID_IReportingExtension_Text = "29AEDD90-80AF-4337-A085-0CEB88520A9D";
constexpr UUID IID_IReportingMethod = {0x2D02561F, 0xB864, 0x4042, {0xA0, 0x60, 0xEF, 0x8E, 0x0E, 0x48, 0x65, 0xFC}};

// The one class the add-on module serves.
constexpr UUID CLSID_Talvik = {0xAB37F8F8, 0x4285, 0x4E25, {0x95, 0x72, 0xAA, 0x7D, 0x8E, 0x63, 0x58, 0xB5}};

}  // namespace REP

// Exported by the add-on module.
extern "C" {
using KoInitModuleFn = int32_t (*)();
using KoExitModuleFn = int32_t (*)();
using KoCreateInstanceModuleFn = int32_t (*)(const UUID& clsid, IKoUnknown* pOuter, const UUID& iid, KOSTR strParameter,
                                             void** ppv);
}
