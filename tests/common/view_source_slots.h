// The reserved slots of PI::IViewSource, answered once for every fake view source:
//
//   class CMySource final : public testcommon::ViewSourceSlots<CKoObject<CMySource, PI::IViewSource>> {...};
//
// A reserved slot answers KO_R_NOT_IMPLEMENTED through ReservedSlot, which a fake that must never
// see one overrides to fail the test.
#pragma once

#include "pi/pi_interfaces.h"
#include "platform/kotypes.h"

namespace testcommon {

template <class Base> class ViewSourceSlots : public Base {
public:
    using Base::Base;

    int32_t ViewSourceReserved6() override { return ReservedSlot(6); }
    int32_t ViewSourceReserved7() override { return ReservedSlot(7); }
    int32_t ViewSourceReserved8() override { return ReservedSlot(8); }
    int32_t ViewSourceReserved9() override { return ReservedSlot(9); }
    int32_t ViewSourceReserved10() override { return ReservedSlot(10); }
    int32_t ViewSourceReserved11() override { return ReservedSlot(11); }
    int32_t ViewSourceReserved12() override { return ReservedSlot(12); }
    int32_t ViewSourceReserved13() override { return ReservedSlot(13); }
    int32_t ViewSourceReserved14() override { return ReservedSlot(14); }
    int32_t ViewSourceReserved16() override { return ReservedSlot(16); }
    int32_t ViewSourceReserved17() override { return ReservedSlot(17); }

protected:
    // The slot's index in the interface's table.
    virtual int32_t ReservedSlot(int /*slot*/) { return KO_R_NOT_IMPLEMENTED; }
};

}  // namespace testcommon
