// What a host reads from each bundle's VST3 edit controller: its units and program lists, and
// the instrument's MIDI controller assignments. The controller is made by the loaded bundle's
// own factory and connected to the component the headless host holds, as a host that keeps the
// two apart does; every query goes through the VST3 interfaces.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/bundle_checks.h"
#include "tests/support/built_bundles.h"
#include "tests/support/bundle_env.h"

using namespace sonvia::test;
namespace vst = Steinberg::Vst;

namespace
{
std::string utf8(const vst::String128 text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)))
        .toStdString();
}

template <typename interface_t>
interface_t* query(Steinberg::FUnknown* object, const Steinberg::TUID iid)
{
    void* out = nullptr;
    return object != nullptr && object->queryInterface(iid, &out) == Steinberg::kResultOk
               ? static_cast<interface_t*>(out)
               : nullptr;
}

/// A bundle loaded in the headless host, with a second edit controller made by the bundle's own
/// factory and connected to the host's component.
struct controlled_bundle_t
{
    explicit controlled_bundle_t(const char* binary)
    {
        host = load_bundle(binary);
        if (host == nullptr)
            return;
        component = static_cast<vst::IComponent*>(host->instance().getPlatformSpecificData());
        void* module = dlopen(binary, RTLD_NOW | RTLD_NOLOAD);
        using factory_fn = Steinberg::IPluginFactory* (*)();
        const auto get_factory = module ? reinterpret_cast<factory_fn>(dlsym(module, "GetPluginFactory")) : nullptr;
        Steinberg::IPluginFactory* factory = get_factory ? get_factory() : nullptr;
        Steinberg::TUID cid{};
        if (factory && component && component->getControllerClassId(cid) == Steinberg::kResultOk)
            factory->createInstance(cid, vst::IEditController_iid, reinterpret_cast<void**>(&controller));
        if (factory)
            factory->release();
        if (module)
            dlclose(module);
        if (controller == nullptr)
            return;
        controller->initialize(nullptr);
        own_point = query<vst::IConnectionPoint>(controller, vst::IConnectionPoint_iid);
        component_point = query<vst::IConnectionPoint>(component, vst::IConnectionPoint_iid);
        if (own_point && component_point)
            own_point->connect(component_point);
    }

    ~controlled_bundle_t()
    {
        if (own_point && component_point)
            own_point->disconnect(component_point);
        if (own_point)
            own_point->release();
        if (component_point)
            component_point->release();
        if (controller)
        {
            controller->terminate();
            controller->release();
        }
    }
    controlled_bundle_t(const controlled_bundle_t&) = delete;
    controlled_bundle_t& operator=(const controlled_bundle_t&) = delete;

    bool ok() const { return controller != nullptr && own_point != nullptr && component_point != nullptr; }

    bundle_home_t home;
    std::unique_ptr<headless_host_t> host;
    vst::IComponent* component = nullptr; // the host's, not counted
    vst::IEditController* controller = nullptr;
    vst::IConnectionPoint* own_point = nullptr;
    vst::IConnectionPoint* component_point = nullptr;
};

struct edit_controller : ::testing::TestWithParam<built_bundle_t>
{
};

// A host lists each program list's programs by name, and shows a unit's list: every list the
// bundle publishes names all its programs, and a unit refers to no list it does not publish.
// Asked for a list past the last one, the bundle says there is none.
TEST_P(edit_controller, publishes_only_program_lists_whose_programs_have_names)
{
    controlled_bundle_t b(GetParam().binary);
    ASSERT_TRUE(b.ok());
    for (auto* object :
         {static_cast<Steinberg::FUnknown*>(b.controller), static_cast<Steinberg::FUnknown*>(b.component)})
    {
        SCOPED_TRACE(object == b.controller ? "edit controller" : "component");
        auto* units = query<vst::IUnitInfo>(object, vst::IUnitInfo_iid);
        ASSERT_NE(units, nullptr);

        std::map<vst::ProgramListID, Steinberg::int32> lists;
        for (Steinberg::int32 l = 0; l < units->getProgramListCount(); ++l)
        {
            vst::ProgramListInfo info{};
            ASSERT_EQ(units->getProgramListInfo(l, info), Steinberg::kResultTrue) << "list " << l;
            lists[info.id] = info.programCount;
            for (Steinberg::int32 p = 0; p < info.programCount; ++p)
            {
                vst::String128 name{};
                EXPECT_EQ(units->getProgramName(info.id, p, name), Steinberg::kResultTrue);
                EXPECT_NE(utf8(name), "") << "list " << l << " program " << p << " has no name";
            }
        }
        for (Steinberg::int32 u = 0; u < units->getUnitCount(); ++u)
        {
            vst::UnitInfo info{};
            ASSERT_EQ(units->getUnitInfo(u, info), Steinberg::kResultTrue);
            if (info.programListId != vst::kNoProgramListId)
                EXPECT_EQ(lists.count(info.programListId), 1u) << "unit " << u << " refers to an unpublished list";
        }

        vst::ProgramListInfo past_the_last{};
        EXPECT_EQ(units->getProgramListInfo(units->getProgramListCount(), past_the_last), Steinberg::kResultFalse);
        units->release();
    }
}

INSTANTIATE_TEST_SUITE_P(built, edit_controller, ::testing::ValuesIn(built_bundles()), built_bundle_name);

// The instrument maps each controller of each channel of its MIDI input to a parameter of its
// own, which a host then automates. Out of that table (another bus, a channel or controller
// number it does not have, the VST3 pseudo-controllers past the last one) there is no mapping,
// and asking never reads past the table.
TEST(instrument_midi_mapping, maps_the_controllers_of_its_input_and_nothing_else)
{
    controlled_bundle_t b(SONVIA_INSTRUMENT_BINARY);
    ASSERT_TRUE(b.ok());
    auto* mapping = query<vst::IMidiMapping>(b.controller, vst::IMidiMapping_iid);
    ASSERT_NE(mapping, nullptr);

    std::map<vst::ParamID, std::string> titles;
    for (Steinberg::int32 i = 0; i < b.controller->getParameterCount(); ++i)
    {
        vst::ParameterInfo info{};
        ASSERT_EQ(b.controller->getParameterInfo(i, info), Steinberg::kResultTrue);
        titles[info.id] = utf8(info.title);
    }

    struct case_t
    {
        Steinberg::int32 bus;
        Steinberg::int16 channel;
        vst::CtrlNumber controller;
        bool mapped;
    };
    const case_t cases[] = {
        {0, 0, 0, true},
        {0, 0, 7, true},
        {0, 9, 64, true},
        {0, 15, vst::kPitchBend, true}, // the last one
        {0, 0, vst::kCountCtrlNumber, false},
        {0, 0, vst::kCtrlQuarterFrame, false},
        {0, 15, vst::kCtrlQuarterFrame, false},
        {0, 15, 0x7fff, false},
        {0, 0, -1, false},
        {0, 16, 0, false},
        {0, -1, 0, false},
        {0, 0x7fff, 0, false},
        {1, 0, 0, false},
        {-1, 0, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("bus " + std::to_string(c.bus) + " channel " + std::to_string(c.channel) + " controller " +
                     std::to_string(c.controller));
        vst::ParamID id = vst::kNoParamId;
        const auto result = mapping->getMidiControllerAssignment(c.bus, c.channel, c.controller, id);
        if (!c.mapped)
        {
            EXPECT_EQ(result, Steinberg::kResultFalse) << "mapped to parameter " << id;
            continue;
        }
        ASSERT_EQ(result, Steinberg::kResultTrue);
        ASSERT_EQ(titles.count(id), 1u) << "parameter " << id << " is not the controller's";
        EXPECT_EQ(titles[id], "MIDI CC " + std::to_string(c.channel) + "|" + std::to_string(c.controller));
    }
    mapping->release();
}

} // namespace
