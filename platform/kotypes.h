// Basic types of the component framework ABI: result codes, UUID, KOSTR, REF, KOVARIANT and the
// root interfaces. These layouts are fixed by the platform; the static_asserts below freeze them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
// Windows' own GUID, so that a source which also sees <windows.h> (where UUID is GUID again) finds
// one type, not two. Its Data1 is an unsigned long, 32 bits there as uint32_t is.
#include <guiddef.h>
typedef GUID UUID;
static_assert(sizeof(UUID::Data1) == 4, "UUID::Data1 is 32 bits");
#else
struct UUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
#endif
static_assert(sizeof(UUID) == 16, "UUID is 16 bytes");
static_assert(offsetof(UUID, Data4) == 8, "UUID layout");

inline bool KoIsEqualUUID(const UUID& a, const UUID& b) noexcept { return std::memcmp(&a, &b, sizeof(UUID)) == 0; }

// Zero-terminated UTF-16 text with exactly one owner, who destroys it with KoDestroyString.
using KOSTR = char16_t*;

// A REF is a pointer to a block of six 32-bit fields, made and destroyed by the core library.
struct KoRefBlock {
    uint32_t m_fields[6];
};
static_assert(sizeof(KoRefBlock) == 24, "REF block is 24 bytes");
using REF = KoRefBlock*;

// ---- result codes ----
constexpr int32_t KO_R_OK = 0;
constexpr int32_t KO_R_FAIL = static_cast<int32_t>(0x80000000u);
constexpr int32_t KO_R_NOT_IMPLEMENTED = static_cast<int32_t>(0x80000001u);
constexpr int32_t KO_R_INVALID_ARGUMENTS = static_cast<int32_t>(0x80000004u);
constexpr int32_t KO_R_INVALID_POINTER = static_cast<int32_t>(0x80000006u);
constexpr int32_t KO_R_NO_INTERFACE = static_cast<int32_t>(0x80000009u);
constexpr int32_t KO_R_INVALID_OBJECT_STATE = static_cast<int32_t>(0x8000000Au);
// A platform read that ended without (further) data; node replies answer it with what they have.
constexpr int32_t KO_R_NO_MORE_DATA = static_cast<int32_t>(0x8000001Cu);
constexpr int32_t KO_R_CLASS_NOT_AVAILABLE = static_cast<int32_t>(0x80000021u);

// Result checks take exactly a result code: passing a bool (a common slip) does not compile.
constexpr bool KoFailed(int32_t hr) noexcept { return hr < 0; }
constexpr bool KoSucceeded(int32_t hr) noexcept { return hr >= 0; }
template <class T> bool KoFailed(T) = delete;
template <class T> bool KoSucceeded(T) = delete;

// ---- variants ----
constexpr uint16_t KO_VT_EMPTY = 0;
constexpr uint16_t KO_VT_BOOL = 1;
constexpr uint16_t KO_VT_INT32 = 4;
constexpr uint16_t KO_VT_UINT32 = 8;
constexpr uint16_t KO_VT_UNKNOWN = 25;
constexpr uint16_t KO_VT_STRING = 50;
constexpr uint16_t KO_VT_REF = 51;

struct IKoUnknown;

struct KOVARIANT {
    uint16_t vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int32_t lVal;
        uint32_t ulVal;
        uint8_t boolVal;
        KOSTR strVal;
        REF refVal;
        IKoUnknown* punkVal;
        uint64_t rawVal;
    };
};
static_assert(sizeof(KOVARIANT) == 16, "KOVARIANT is 16 bytes");
static_assert(offsetof(KOVARIANT, vt) == 0, "tag first");
static_assert(offsetof(KOVARIANT, lVal) == 8, "value in the last 8 bytes");

// ---- root interfaces ----
// No virtual destructor in an interface: it would add vtable slots. Objects destroy themselves
// on their last Release.
struct IKoUnknown {
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual int32_t QueryInterface(const UUID& iid, void** ppv) = 0;

protected:
    ~IKoUnknown() = default;
};

struct IKoComponentLifecycle : IKoUnknown {
    virtual int32_t Activate() = 0;
    virtual int32_t Deactivate() = 0;

protected:
    ~IKoComponentLifecycle() = default;
};

constexpr UUID IID_IKoUnknown = {0x1CF8F279, 0xA5F0, 0x4567, {0xA1, 0x42, 0x8A, 0x43, 0x59, 0xC3, 0x2F, 0xB6}};
constexpr UUID IID_IKoComponentLifecycle = {
    0xCF853DB3, 0x5B6F, 0x486B, {0x80, 0xDE, 0xD4, 0x70, 0x22, 0xCE, 0x01, 0xBD}};
