// The hierarchy add-on: the component the module creates for its class id. Its first activation
// registers and activates method 1 (hierarchy listing) and method 2 (child listing).
#pragma once

#include "repcommonlib/addoncomponent.h"

namespace REP {

class CTalvik : public CAddonComponent {
public:
    CTalvik() noexcept = default;
    ~CTalvik() override = default;

    // Runs with the activation lock held; 0 when both methods are registered and active, else the
    // code of the first method whose Activate failed, after deactivating those it had activated.
    int32_t OnFirstActivation() override;
};

}  // namespace REP
