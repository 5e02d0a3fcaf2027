// What the model tests share: where the published models are, their file names, and UTF-16 to
// UTF-8 for readable expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/kocore/kocore_sim.h"

namespace nodeset_test {

// The package's models, fetched into the cache by scripts/fetch-models.
const std::string kDir = TALVIK_MODELS_DIR;

const std::string kCore = "Opc.Ua.NodeSet2.xml";
const std::string kIrdi = "Opc.Ua.IRDI.NodeSet2.xml";
const std::string kDi = "Opc.Ua.Di.NodeSet2.xml";

// Every NodeSet2 file of the package, the folder below the cache's models folder included.
const std::vector<std::string> kPackageModels = {
    "1.02/FTNIR.NodeSet2.xml",
    "1.02/Opc.Ua.Adi.NodeSet2.xml",
    "1.02/Opc.Ua.Di.NodeSet2.xml",
    "Opc.ISA95.NodeSet2.xml",
    "Opc.Ua.AMB.NodeSet2.xml",
    "Opc.Ua.Adi.NodeSet2.xml",
    "Opc.Ua.AutoID.NodeSet2.xml",
    "Opc.Ua.CNC.NodeSet.xml",
    "Opc.Ua.CommercialKitchenEquipment.NodeSet2.xml",
    "Opc.Ua.Di.NodeSet2.xml",
    "Opc.Ua.Eumabois.Nodeset2.xml",
    "Opc.Ua.Gds.NodeSet2.xml",
    "Opc.Ua.Glass.NodeSet2.xml",
    "Opc.Ua.I4AAS.NodeSet2.xml",
    "Opc.Ua.IA.NodeSet2.xml",
    "Opc.Ua.IOLink.NodeSet2.xml",
    "Opc.Ua.IOLinkIODD.NodeSet2.xml",
    "Opc.Ua.IRDI.NodeSet2.xml",
    "Opc.Ua.Ijt.Base.NodeSet2.xml",
    "Opc.Ua.Ijt.Tightening.NodeSet2.xml",
    "Opc.Ua.LADS.NodeSet2.xml",
    "Opc.Ua.MachineTool.NodeSet2.xml",
    "Opc.Ua.MachineVision.NodeSet2.xml",
    "Opc.Ua.Machinery.Jobs.Nodeset2.xml",
    "Opc.Ua.Machinery.NodeSet2.xml",
    "Opc.Ua.Machinery.ProcessValues.NodeSet2.xml",
    "Opc.Ua.Machinery_Result.NodeSet2.xml",
    "Opc.Ua.MetalForming.NodeSet2.xml",
    "Opc.Ua.NodeSet2.xml",
    "Opc.Ua.PADIM.NodeSet2.xml",
    "Opc.Ua.PackML.NodeSet2.xml",
    "Opc.Ua.Robotics.NodeSet2.xml",
    "Opc.Ua.ST-Mss.NodeSet2.xml",
    "Opc.Ua.STGeneralTypes.NodeSet2.xml",
    "Opc.Ua.Scales.NodeSet2.xml",
    "Opc.Ua.Weihenstephan.NodeSet2.xml",
    "Opc.Ua.Woodworking.NodeSet2.xml",
    "opc.ua.isa95-jobcontrol.nodeset2.xml",
};

inline std::string PathOf(const std::string& name) { return kDir + "/" + name; }

// One line saying what is missing and how to get it; empty when every model a test may read is
// there. An empty or partial folder is missing files like an absent one.
inline std::string MissingModels()
{
    std::string missing;
    size_t count = 0;
    for (const std::string& name : kPackageModels) {
        if (std::filesystem::is_regular_file(kDir + "/" + name)) continue;
        if (count++ == 0) missing = name;
    }
    if (count > 0) {
        return "the published models are missing from " + kDir + " (" + missing +
               (count > 1 ? " and " + std::to_string(count - 1) + " more" : "") +
               "): run scripts/fetch-models, or point TALVIK_MODELS_DIR at the folder it prints";
    }
    return {};
}

#define REQUIRE_NODESETS() \
    if (const std::string missing = ::nodeset_test::MissingModels(); !missing.empty()) FAIL() << missing

inline std::string Utf8(const std::u16string& s) { return KoSimToUTF8(s.c_str()); }

}  // namespace nodeset_test
