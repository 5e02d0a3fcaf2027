// The built-in plant: a small drinking-water works with an equipment view, a functional view and a
// maintenance hierarchy, with texts in the invariant language, English and German.
#include <initializer_list>

#include "sim/models/model.h"

namespace sim::plant {

namespace {

// Builds a fixed model in memory, from the leaves up. Each call that adds a node returns its
// index, which later calls take as a child, so children exist before their parents and one node
// can hang under several. The equipment tree is made first, the functional groups then reuse its
// indexes, and the maintenance nodes stand apart. Views name the root nodes, hierarchies hold the
// views, and FillPaths runs last on the complete model.
class Builder {
public:
    // de may be null: the node then has no German text and German requests fall back.
    NodeIndex Add(const char16_t* name, const char16_t* en, const char16_t* de,
                  std::initializer_list<NodeIndex> children = {})
    {
        Node node;
        node.name = name;
        node.displayName.Set(kLcidInvariant, en);
        // The English text is stored twice: under English itself and as the invariant text that
        // languages without their own fall back to.
        node.displayName.Set(kLcidEnglish, en);
        if (de) node.displayName.Set(kLcidGerman, de);
        // Holds indexes, not nodes, so listing a node under a second parent shares it instead of
        // duplicating it.
        node.children.assign(children.begin(), children.end());
        m_model.nodes.push_back(std::move(node));
        // The index is the position in nodes, so nodes may only be appended; removing or
        // reordering one would make the children lists point elsewhere.
        return static_cast<NodeIndex>(m_model.nodes.size() - 1);
    }
    // A node with its invariant text only.
    NodeIndex AddInvariant(const char16_t* name, const char16_t* text, std::initializer_list<NodeIndex> children = {})
    {
        Node node;
        node.name = name;
        node.displayName.Set(kLcidInvariant, text);
        node.children.assign(children.begin(), children.end());
        m_model.nodes.push_back(std::move(node));
        return static_cast<NodeIndex>(m_model.nodes.size() - 1);
    }

    // For hierarchies and views, which have texts but are no nodes. German is set unconditionally
    // here, so both texts must be given.
    static Texts MakeTexts(const char16_t* en, const char16_t* de)
    {
        Texts texts;
        texts.Set(kLcidInvariant, en);
        texts.Set(kLcidEnglish, en);
        texts.Set(kLcidGerman, de);
        return texts;
    }

    Model& model() { return m_model; }

private:
    Model m_model;
};

// A pump with its motor and its measurements.
NodeIndex Pump(Builder& b, const char16_t* tag, const char16_t* en, const char16_t* de, NodeIndex& flow)
{
    // A braced list is evaluated left to right, so Current gets the lowest index, then Speed, then
    // Motor itself.
    const NodeIndex motor = b.Add(u"Motor", u"Drive motor", u"Antriebsmotor",
                                  {b.Add(u"Current", u"Motor current (A)", u"Motorstrom (A)"),
                                   b.Add(u"Speed", u"Speed (rpm)", u"Drehzahl (1/min)")});
    // Handed back through the reference so that the functional view can list this same node under
    // Flows.
    flow = b.Add(u"Flow", u"Flow rate (m³ per hour)", u"Förderstrom (m³ pro Stunde)");
    return b.Add(tag, en, de, {motor, flow, b.Add(u"Running", u"Running", u"In Betrieb")});
}

}  // namespace

Model BuiltInModel()
{
    Builder b;

    // Equipment view: the works as it is built.
    NodeIndex flowP101 = 0, flowP102 = 0, flowP301 = 0;
    // With nodes empty at the start, this call adds Current 0, Speed 1, Motor 2, Flow 3, Running 4
    // and P101 5; it returns 5 and sets flowP101 to 3. The next call adds 6 to 11 and sets
    // flowP102 to 9.
    const NodeIndex p101 = Pump(b, u"P101", u"Raw water pump 1", u"Rohwasserpumpe 1", flowP101);
    const NodeIndex p102 = Pump(b, u"P102", u"Raw water pump 2", u"Rohwasserpumpe 2", flowP102);
    const NodeIndex screen =
        b.Add(u"SC101", u"Bar screen", u"Rechenanlage",
              {b.Add(u"LevelDifference", u"Level difference (cm)", u"Wasserspiegeldifferenz (cm)")});
    const NodeIndex pumpStation =
        b.Add(u"IntakePumpStation", u"Intake pump station", u"Rohwasserpumpwerk", {p101, p102});
    const NodeIndex intake = b.Add(u"Intake", u"Raw water intake", u"Rohwasserentnahme", {screen, pumpStation});

    // Nodes that a second group lists later are kept in variables; those with a single parent can
    // be made inside its child list.
    const NodeIndex turbidity = b.Add(u"Turbidity", u"Turbidity (NTU)", u"Trübung (NTU)");
    const NodeIndex dosing =
        b.Add(u"DP201", u"Coagulant dosing pump", u"Flockungsmittel-Dosierpumpe",
              {b.Add(u"DosingRate", u"Dosing rate (l per hour)", u"Dosierleistung (l pro Stunde)")});
    const NodeIndex mixer = b.Add(u"M201", u"Flash mixer", u"Schnellmischer");
    const NodeIndex flocculation =
        b.Add(u"Flocculation", u"Flocculation", u"Flockung",
              {b.Add(u"FT201", u"Flocculation tank", u"Flockungsbecken", {mixer, dosing, turbidity})});

    // Two separate nodes with the same name and texts, one for each filter. Pressures lists both
    // under one parent, where their indexes tell them apart.
    const NodeIndex dpF1 = b.Add(u"DifferentialPressure", u"Differential pressure (mbar)", u"Differenzdruck (mbar)");
    const NodeIndex dpF2 = b.Add(u"DifferentialPressure", u"Differential pressure (mbar)", u"Differenzdruck (mbar)");
    const NodeIndex filter1 = b.Add(u"F211", u"Sand filter 1", u"Sandfilter 1",
                                    {dpF1, b.Add(u"BackwashValve", u"Backwash valve", u"Rückspülklappe")});
    const NodeIndex filter2 = b.Add(u"F212", u"Sand filter 2", u"Sandfilter 2",
                                    {dpF2, b.Add(u"BackwashValve", u"Backwash valve", u"Rückspülklappe")});
    const NodeIndex filtration = b.Add(u"Filtration", u"Filtration", u"Filtration", {filter1, filter2});

    const NodeIndex uvIntensity = b.Add(u"Intensity", u"UV intensity (W per m²)", u"UV-Bestrahlungsstärke (W pro m²)");
    const NodeIndex chlorine = b.Add(u"FreeChlorine", u"Free chlorine (mg per l)", u"Freies Chlor (mg pro l)");
    const NodeIndex disinfection =
        b.Add(u"Disinfection", u"Disinfection", u"Desinfektion",
              {b.Add(u"UV221", u"UV reactor", u"UV-Reaktor", {uvIntensity}),
               b.Add(u"CL222", u"Chlorine dioxide dosing", u"Chlordioxid-Dosierung", {chlorine})});
    const NodeIndex treatment =
        b.Add(u"Treatment", u"Treatment", u"Aufbereitung", {flocculation, filtration, disinfection});

    const NodeIndex tankLevel = b.Add(u"Volume", u"Stored volume (m³)", u"Speicherinhalt (m³)");
    const NodeIndex tankTemperature = b.Add(u"Temperature", u"Water temperature (°C)", u"Wassertemperatur (°C)");
    const NodeIndex tank = b.Add(u"T301", u"Clear water tank", u"Reinwasserbehälter", {tankLevel, tankTemperature});
    const NodeIndex storage = b.Add(u"Storage", u"Storage", u"Speicherung", {tank});

    const NodeIndex p301 = Pump(b, u"P301", u"Booster pump", u"Druckerhöhungspumpe", flowP301);
    const NodeIndex outletPressure = b.Add(u"OutletPressure", u"Outlet pressure (bar)", u"Ausgangsdruck (bar)");
    // Only the invariant text: a language without its own text falls back to it.
    const NodeIndex meter = b.AddInvariant(u"FQ310", u"FQ310 bulk meter");
    const NodeIndex distribution =
        b.Add(u"Distribution", u"Distribution", u"Verteilung", {p301, outletPressure, meter});

    // The single root of the equipment view; it comes after the nodes it reaches, since their
    // indexes must be known.
    const NodeIndex works = b.Add(u"RiversideWaterWorks", u"Riverside water works", u"Wasserwerk Flussaue",
                                  {intake, treatment, storage, distribution});

    // Functional view: the same measurements grouped by what they do. The measured points are
    // the equipment view's own nodes (same ids); only the groups are new.
    const NodeIndex flows = b.Add(u"Flows", u"Flows", u"Durchflüsse", {flowP101, flowP102, flowP301, meter});
    const NodeIndex pressures = b.Add(u"Pressures", u"Pressures", u"Drücke", {dpF1, dpF2, outletPressure});
    const NodeIndex quality =
        b.Add(u"WaterQuality", u"Water quality", u"Wassergüte", {turbidity, chlorine, uvIntensity, tankTemperature});
    const NodeIndex measurements = b.Add(u"Measurements", u"Measurements", u"Messungen", {flows, pressures, quality});
    // A listed node brings its whole subtree, so P101's flow is reached here through the pump as
    // well as through Flows.
    const NodeIndex drives = b.Add(u"Drives", u"Drives", u"Antriebe", {p101, p102, p301, mixer});
    // The group Dosing is a new node; its child is the existing DP201.
    const NodeIndex control = b.Add(u"Control", u"Open-loop and closed-loop control", u"Steuerung und Regelung",
                                    {drives, b.Add(u"Dosing", u"Dosing", u"Dosierung", {dosing})});
    // German text with ß and ü: the alarm group of the functional view.
    const NodeIndex alarms = b.Add(u"Alarms", u"Alarms", u"Störmeldungen",
                                   {b.Add(u"HighFlowAlarm", u"Flow too high", u"Durchfluss zu groß"),
                                    b.Add(u"LowLevelAlarm", u"Tank level low", u"Behälterfüllstand niedrig")});

    // Maintenance hierarchy: who looks after what.
    const NodeIndex mechanical = b.Add(u"MechanicalWorkshop", u"Mechanical workshop", u"Mechanische Werkstatt",
                                       {b.Add(u"PumpOverhaul", u"Pump overhaul", u"Pumpenüberholung"),
                                        b.Add(u"FilterMedia", u"Filter media exchange", u"Filtermaterialtausch")});
    // The maintenance nodes are all new: none reuses an equipment index, so this hierarchy shares
    // no node with the plant.
    const NodeIndex electrical = b.Add(u"ElectricalWorkshop", u"Electrical workshop", u"Elektrowerkstatt",
                                       {b.Add(u"MotorInspection", u"Motor inspection", u"Motorprüfung")});
    const NodeIndex laboratory =
        b.Add(u"Laboratory", u"Laboratory", u"Labor", {b.Add(u"Sampling", u"Daily sampling", u"Tägliche Probenahme")});

    Model& model = b.model();
    Hierarchy plant;
    plant.name = u"Plant";
    plant.displayName = Builder::MakeTexts(u"Plant", u"Anlage");
    View equipment;
    equipment.name = u"Equipment";
    equipment.displayName = Builder::MakeTexts(u"Equipment", u"Anlagenstruktur");
    equipment.roots = {works};
    View functions;
    functions.name = u"Functions";
    functions.displayName = Builder::MakeTexts(u"Functions", u"Funktionen");
    // A view can have several roots; a group left out here would be in nodes but not in the view.
    functions.roots = {measurements, control, alarms};
    // The local views are moved from and must not be read after this, so their names, texts and
    // roots are set first.
    plant.views = {std::move(equipment), std::move(functions)};

    Hierarchy maintenance;
    maintenance.name = u"Maintenance";
    maintenance.displayName = Builder::MakeTexts(u"Maintenance", u"Instandhaltung");
    View workCentres;
    workCentres.name = u"WorkCentres";
    workCentres.displayName = Builder::MakeTexts(u"Work centres", u"Arbeitsplätze");
    workCentres.roots = {mechanical, electrical, laboratory};
    maintenance.views = {std::move(workCentres)};

    model.hierarchies = {std::move(plant), std::move(maintenance)};
    // Comes after the hierarchies are stored, since it gets the model alone and can only work on
    // what is in it by then.
    FillPaths(model);
    // model is a reference into b, so a plain return would copy the whole model; the move takes it
    // over before b is destroyed.
    return std::move(model);
}

}  // namespace sim::plant
