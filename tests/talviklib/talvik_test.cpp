// The hierarchy add-on's first activation: both methods created, registered and activated in id
// order, the first failure stopping the loop and undoing the methods activated before it, and what
// later activations do after a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "repcommonlib/interfaceids.h"
#include "talviklib/talvik.h"
#include "tests/talviklib/method_fakes.h"

namespace methods_test {
namespace {

// The top bit is set, so as an int32_t the code is negative and counts as a failure. FormatterLine
// receives the same digits as text; the two must be changed together.
constexpr int32_t kActivateFailure = static_cast<int32_t>(0x80001001u);

// Both counts cover the whole process. The tests compare them with fixed numbers, which works as
// long as no other test leaves a method alive.
int64_t LiveHierarchyMethods() { return KoInternal::CKoLiveCounter<REP::CCpmGetHierarchies>::Count().load(); }
int64_t LiveChildrenMethods() { return KoInternal::CKoLiveCounter<REP::CCpmGetChildren>::Count().load(); }

// The add-on over two fake sources registered under their keys; every record on the add-on's
// engine is captured.
class TalvikActivation : public RegistryTest {
protected:
    // The fakes are registered by address and must outlive the add-on's use of them. The two
    // counters tell how often the foundation was asked for each source.
    void Register(FakeCpmSource& cpm, FakeViewSource& view)
    {
        sim::foundation::RegisterPlugin("PICpmSource", FactoryFor(&cpm, &m_cpmFactoryCalls));
        sim::foundation::RegisterPlugin("PIViewSource", FactoryFor(&view, &m_viewFactoryCalls));
    }

    // Records written by the add-on's own first activation (not those of its methods).
    std::vector<std::string> ActivationFailures() const
    {
        std::vector<std::string> texts;
        for (const sim::trace::Record& record : m_traces.Records()) {
            // rfind with position 0 can match at the very start alone, so this is a prefix test.
            // Records that the methods write about their own calls begin with other text and drop
            // out.
            if (record.text.rfind("Call it.second->Activate() returned Error. ", 0) == 0) texts.push_back(record.text);
        }
        return texts;
    }

    static std::string FormatterLine(const char* code)
    {
        KOSTR text = nullptr;
        KOSTR description = nullptr;
        // Parsed as unsigned because "80001001" exceeds the range of a signed 32-bit integer, for
        // which std::stoi would throw; the cast then yields the negative code.
        const int32_t result = static_cast<int32_t>(std::stoul(code, nullptr, 16));
        // Text and description are asked from the core library, so the expected line follows its
        // wording instead of repeating it here.
        KoErrorInfoGetText(result, &text);
        KoErrorInfoGetDescription(result, &description);
        const std::string line = std::string("ResultCode: 0x") + code + " Error: " + KoSimToUTF8(text) +
                                 " Description: " + KoSimToUTF8(description) +
                                 " (File: talviklib/talvik, Func: REP::CTalvik::OnFirstActivation)";
        // The line already holds converted copies of both strings, so they can be destroyed now;
        // this function owns them.
        KoDestroyString(text);
        KoDestroyString(description);
        return line;
    }

    // A member of the fixture, which is built anew for each test: capture begins before the test
    // body and starts without records of earlier tests.
    TraceCapture m_traces;
    std::atomic<int> m_cpmFactoryCalls{0};
    std::atomic<int> m_viewFactoryCalls{0};
};

TEST_F(TalvikActivation, FirstActivationActivatesBothMethodsAndInvokeReachesThem)
{
    FakeCpmSource cpm;
    FakeViewSource view;
    Register(cpm, view);
    {
        // The add-on lives in an inner block so that it is gone, with the references it held,
        // before the Refs() checks below. The fakes are declared outside and survive it.
        CKoPtr<REP::IReportingExtension> ptrAddon(new REP::CTalvik());
        ASSERT_EQ(ptrAddon->Activate(), KO_R_OK);
        EXPECT_EQ(cpm.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)"}));
        EXPECT_EQ(view.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)"}));

        RecordingPromise promise;
        RecordingArguments noArguments({});
        RecordingArguments parent({Arg::Ref()});
        EXPECT_EQ(ptrAddon->Invoke(1, &noArguments, &promise), KO_R_OK);
        EXPECT_EQ(ptrAddon->Invoke(2, &parent, &promise), KO_R_OK);
        // Id 1 leads to the hierarchies method and id 2 to the children method; 3 is not in the
        // table and gets its own result code.
        EXPECT_EQ(ptrAddon->Invoke(3, &parent, &promise), KO_R_NOT_IMPLEMENTED);
        EXPECT_EQ(cpm.Calls().back(), "GetHierarchies");
        EXPECT_EQ(view.Calls().back(), "GetChildren");

        EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
        EXPECT_EQ(cpm.Calls().back(), "Deactivate");
        EXPECT_EQ(view.Calls().back(), "Deactivate");
        // Checked while the add-on still exists, which shows that Deactivate drops the methods and
        // not the add-on's destructor.
        EXPECT_EQ(LiveHierarchyMethods(), 0);
        EXPECT_EQ(LiveChildrenMethods(), 0);
    }
    EXPECT_TRUE(ActivationFailures().empty());
    EXPECT_EQ(cpm.Refs(), 0u);
    EXPECT_EQ(view.Refs(), 0u);
}

TEST_F(TalvikActivation, FailingMethod1StopsBeforeMethod2AndALaterAttemptStartsAgain)
{
    SourceConfig failing;
    failing.activateResult = kActivateFailure;
    FakeCpmSource badCpm(failing);
    FakeViewSource view;
    Register(badCpm, view);

    CKoPtr<REP::IReportingExtension> ptrAddon(new REP::CTalvik());
    EXPECT_EQ(ptrAddon->Activate(), kActivateFailure);
    EXPECT_EQ(m_viewFactoryCalls.load(), 0) << "method 2 must not be activated after method 1 failed";
    EXPECT_EQ(ActivationFailures(),
              (std::vector<std::string>{"Call it.second->Activate() returned Error. " + FormatterLine("80001001")}));
    // Still inactive: the first Deactivate only complains.
    EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
    // The source's own activation failed, so neither the method nor the add-on's Deactivate may
    // send it a Deactivate.
    EXPECT_TRUE(badCpm.Calls() == (std::vector<std::string>{"Activate"}));

    // Method 2 was never activated, so a later attempt with a working source succeeds.
    FakeCpmSource goodCpm;
    // Registering under the same key puts this factory in the place of the failing one; the retry
    // asks the foundation again and so receives goodCpm.
    sim::foundation::RegisterPlugin("PICpmSource", FactoryFor(&goodCpm, &m_cpmFactoryCalls));
    EXPECT_EQ(ptrAddon->Activate(), KO_R_OK);
    EXPECT_EQ(goodCpm.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)"}));
    EXPECT_EQ(view.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)"}));
    EXPECT_EQ(LiveHierarchyMethods(), 1) << "the offered second method 1 is released at once";
    EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
    // goodCpm was declared after the add-on and would be destroyed before it, so the add-on must
    // be released by hand while the fake still exists.
    ptrAddon.reset();
    sim::foundation::ClearPlugins();
    EXPECT_EQ(badCpm.Refs(), 0u);
    EXPECT_EQ(goodCpm.Refs(), 0u);
}

TEST_F(TalvikActivation, FailingMethod2UndoesMethod1SoALaterAttemptActivatesBothAgain)
{
    SourceConfig failing;
    failing.activateResult = kActivateFailure;
    FakeCpmSource cpm;
    FakeViewSource badView(failing);
    Register(cpm, badView);

    CKoPtr<REP::IReportingExtension> ptrAddon(new REP::CTalvik());
    EXPECT_EQ(ptrAddon->Activate(), kActivateFailure);
    EXPECT_EQ(cpm.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)", "Deactivate"}))
        << "method 1 is deactivated again, so its source is not left activated";
    EXPECT_EQ(ActivationFailures(),
              (std::vector<std::string>{"Call it.second->Activate() returned Error. " + FormatterLine("80001001")}));
    EXPECT_EQ(cpm.Refs(), 0u) << "the undone method lets its source go";

    // Inactive in between: neither method starts a read.
    RecordingPromise promise;
    RecordingArguments noArguments({});
    RecordingArguments parent({Arg::Ref()});
    // A test for a negative result, so the exact failure code is left open. Both argument lists
    // are valid, which leaves the inactive state as the reason.
    EXPECT_LT(ptrAddon->Invoke(1, &noArguments, &promise), 0);
    EXPECT_LT(ptrAddon->Invoke(2, &parent, &promise), 0);
    EXPECT_EQ(cpm.Calls().back(), "Deactivate");

    // The view source recovers: the entries are still in the table and both activate again.
    FakeViewSource goodView;
    sim::foundation::RegisterPlugin("PIViewSource", FactoryFor(&goodView, &m_viewFactoryCalls));
    ASSERT_EQ(ptrAddon->Activate(), KO_R_OK);
    // The same fake serves both attempts, so its log goes on: three entries from the attempt that
    // was undone and two from the retry.
    EXPECT_EQ(cpm.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)", "Deactivate", "Activate",
                                                     "Initialize(nullptr)"}));
    EXPECT_EQ(goodView.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)"}));
    EXPECT_EQ(LiveHierarchyMethods(), 1) << "the offered second methods are released at once";
    EXPECT_EQ(LiveChildrenMethods(), 1);
    EXPECT_EQ(ptrAddon->Invoke(1, &noArguments, &promise), KO_R_OK);
    EXPECT_EQ(ptrAddon->Invoke(2, &parent, &promise), KO_R_OK);
    EXPECT_EQ(ActivationFailures().size(), 1u) << "the retry traces nothing";

    EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
    EXPECT_EQ(cpm.Calls().back(), "Deactivate");
    EXPECT_EQ(goodView.Calls().back(), "Deactivate");
    ptrAddon.reset();
    sim::foundation::ClearPlugins();
    EXPECT_EQ(LiveHierarchyMethods(), 0);
    EXPECT_EQ(LiveChildrenMethods(), 0);
    EXPECT_EQ(cpm.Refs(), 0u);
    // The source that failed to activate must have been released as well, although no Deactivate
    // was sent to it.
    EXPECT_EQ(badView.Refs(), 0u);
    EXPECT_EQ(goodView.Refs(), 0u);
}

TEST_F(TalvikActivation, EachFullCycleCreatesFreshMethodsThatObtainTheirSourcesAnew)
{
    FakeCpmSource cpm;
    FakeViewSource view;
    Register(cpm, view);

    CKoPtr<REP::IReportingExtension> ptrAddon(new REP::CTalvik());
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_EQ(ptrAddon->Activate(), KO_R_OK);
        ASSERT_EQ(ptrAddon->Activate(), KO_R_OK) << "a second activation only counts";
        // Two activations per cycle lead to one factory call: in cycle 2 the counter must stand at
        // 2 and not at 4. Had the methods been kept from cycle 1, it would still be 1.
        EXPECT_EQ(m_cpmFactoryCalls.load(), cycle);
        EXPECT_EQ(m_viewFactoryCalls.load(), cycle);
        EXPECT_EQ(LiveHierarchyMethods(), 1);
        EXPECT_EQ(LiveChildrenMethods(), 1);
        EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
        EXPECT_EQ(LiveHierarchyMethods(), 1) << "the pair is still active after one deactivation";
        EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
        EXPECT_EQ(LiveHierarchyMethods(), 0) << "the last deactivation drops the methods";
        EXPECT_EQ(LiveChildrenMethods(), 0);
    }
    EXPECT_TRUE(ActivationFailures().empty());
    ptrAddon.reset();
    EXPECT_EQ(cpm.Refs(), 0u);
    EXPECT_EQ(view.Refs(), 0u);
}

TEST_F(TalvikActivation, LifecycleAndExtensionPointersShareOneActivationState)
{
    FakeCpmSource cpm;
    FakeViewSource view;
    Register(cpm, view);

    CKoPtr<REP::IReportingExtension> ptrAddon(new REP::CTalvik());
    CKoPtr<IKoComponentLifecycle> ptrLifecycle;
    ASSERT_EQ(ptrAddon->QueryInterface(IID_IKoComponentLifecycle, ptrLifecycle.put_void()), KO_R_OK);
    // The shared count goes 1 through this pointer, 2 through the extension, back to 1 through
    // this one and to 0 through the extension; the sources are stopped at 0.
    ASSERT_EQ(ptrLifecycle->Activate(), KO_R_OK);
    EXPECT_EQ(ptrAddon->Activate(), KO_R_OK);
    EXPECT_EQ(ptrLifecycle->Deactivate(), KO_R_OK);
    // The two entries are Activate and Initialize; a Deactivate sent too early would be the third.
    EXPECT_EQ(cpm.Calls().size(), 2u) << "one deactivation of two does not stop the methods";
    EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
    EXPECT_EQ(cpm.Calls().back(), "Deactivate");
}

}  // namespace
}  // namespace methods_test
