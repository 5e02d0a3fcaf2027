// The host kit's promise and argument list: what a host relies on when answers come late, twice,
// or on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/host/hostkit.h"
#include "sim/kocore/kocore_sim.h"

namespace {

constexpr std::chrono::seconds kWaitLimit{120};

// An empty result array that tells the test when its last reference goes.
class CountedArray final : public sim::Object<CountedArray, IKoArrayVariant> {
public:
    static constexpr sim::InterfaceEntry<CountedArray> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CountedArray, IID_IKoUnknown, IKoArrayVariant),
        SIM_INTERFACE_ENTRY(CountedArray, IID_IKoArrayVariant, IKoArrayVariant)};

    explicit CountedArray(std::atomic<int>& alive) : m_alive(alive) { ++m_alive; }
    ~CountedArray() { --m_alive; }

    int32_t GetSize(uint32_t* pSize) override
    {
        *pSize = 0;
        return KO_R_OK;
    }
    int32_t GetAt(uint32_t, KOVARIANT*) override { return KO_R_INVALID_ARGUMENTS; }
    int32_t GetAtPtr(uint32_t, KOVARIANT**) override { return KO_R_INVALID_ARGUMENTS; }

private:
    std::atomic<int>& m_alive;
};

TEST(HostKitPromise, AnswerAfterTheWaiterGaveUpIsDroppedWithThePromise)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> waiter = sim::Make<host::CPromise>();
    // What the add-on holds while its answer is on the way.
    sim::Ptr<REP::IReportingPromise> addonSide(waiter.get());
    EXPECT_EQ(waiter->Wait(std::chrono::milliseconds(1)).state, host::CPromise::State::Pending);
    waiter.reset();  // the host gave up

    std::thread late([&] {
        sim::Ptr<CountedArray> result = sim::Make<CountedArray>(arrays);
        EXPECT_EQ(addonSide->SetResult(result.get()), KO_R_OK);
        addonSide.reset();  // the promise goes, and the result with it
    });
    late.join();
    EXPECT_EQ(arrays.load(), 0);
}

TEST(HostKitPromise, WaitsForAnAnswerFromAnotherThread)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
    sim::Ptr<REP::IReportingPromise> addonSide(promise.get());
    std::thread answer([&] {
        addonSide->SetResult(sim::Make<CountedArray>(arrays).get());
        addonSide.reset();
    });
    const host::CPromise::Outcome outcome = promise->Wait(kWaitLimit);
    answer.join();
    EXPECT_EQ(outcome.state, host::CPromise::State::Result);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.completions, 1u);
    promise->DropResult();
    EXPECT_FALSE(promise->Current().result);
    EXPECT_EQ(arrays.load(), 1) << "the outcome copy still holds the result";
}

TEST(HostKitPromise, ALaterCompletionReplacesAnEarlierOne)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
    promise->SetResult(sim::Make<CountedArray>(arrays).get());
    EXPECT_EQ(arrays.load(), 1);
    promise->SetError(KO_R_FAIL, nullptr);
    EXPECT_EQ(arrays.load(), 0) << "an error drops the result it replaces";
    const host::CPromise::Outcome outcome = promise->Current();
    EXPECT_EQ(outcome.state, host::CPromise::State::Error);
    EXPECT_EQ(outcome.code, KO_R_FAIL);
    EXPECT_EQ(outcome.completions, 2u);
    promise->SetResult(nullptr);
    EXPECT_EQ(promise->Current().state, host::CPromise::State::Result);
    EXPECT_FALSE(promise->Current().result);
}

TEST(HostKitArguments, HandsOutCopiesAndRefusesWhatItDoesNotHold)
{
    const int64_t refsBefore = KoSimLiveRefs(), stringsBefore = KoSimLiveStrings();
    {
        sim::Ptr<host::CArguments> arguments = sim::Make<host::CArguments>();
        sim::Ref parent(KoSimMakeREF({1, 2, 3, 4, 5, 6}));
        arguments->AddRefValue(parent.get());
        arguments->AddRefValue(nullptr);
        arguments->AddInt32(1031);
        arguments->AddString(u"Pumpe");
        parent.reset();  // the list keeps its own copy

        uint32_t count = 0;
        ASSERT_EQ(arguments->Count(&count), KO_R_OK);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(arguments->Count(nullptr), KO_R_INVALID_POINTER);

        sim::Variant value;
        ASSERT_EQ(arguments->GetArgument(0, value.put()), KO_R_OK);
        ASSERT_EQ(value.get().vt, KO_VT_REF);
        EXPECT_EQ(KoSimRefToText(value.get().refVal), "1.2.3.4.5.6");
        ASSERT_EQ(arguments->GetArgument(1, value.put()), KO_R_OK);
        EXPECT_EQ(value.get().vt, KO_VT_REF);
        EXPECT_EQ(value.get().refVal, nullptr);
        ASSERT_EQ(arguments->GetArgument(2, value.put()), KO_R_OK);
        EXPECT_EQ(value.get().vt, KO_VT_INT32);
        EXPECT_EQ(value.get().lVal, 1031);
        // A preset default in the caller's variant is replaced, not leaked.
        value.reset();
        value.addressof()->vt = KO_VT_STRING;
        value.addressof()->strVal = KoCreateString(u"preset");
        ASSERT_EQ(arguments->GetArgument(3, value.addressof()), KO_R_OK);
        EXPECT_EQ(KoSimToUTF8(value.get().strVal), "Pumpe");

        EXPECT_EQ(arguments->GetArgument(4, value.put()), KO_R_INVALID_ARGUMENTS);
        EXPECT_EQ(arguments->GetArgument(0, nullptr), KO_R_INVALID_POINTER);
    }
    EXPECT_EQ(KoSimLiveRefs(), refsBefore);
    EXPECT_EQ(KoSimLiveStrings(), stringsBefore);
}

TEST(HostKitLibrary, AMissingLibraryIsASentence)
{
    std::string error;
    EXPECT_EQ(host::CAddon::Load("no-such-directory/libtalvik.so", error), nullptr);
    EXPECT_NE(error.find("cannot load the add-on no-such-directory/libtalvik.so"), std::string::npos) << error;
}

TEST(HostKitCodes, UnknownCodesAreNamedInHexadecimal)
{
    EXPECT_EQ(host::CodeName(KO_R_INVALID_ARGUMENTS), "KO_R_INVALID_ARGUMENTS");
    EXPECT_EQ(host::CodeName(0x80001234), "0x80001234");
}

}  // namespace
