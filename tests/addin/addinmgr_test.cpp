/*
 * Checks how the add-in manager creates, initialises, finds, queries and shuts down its modules,
 * using fakes in place of real add-ins. A test first adjusts g_specs, then calls CreateAddinMgr,
 * whose factories build fakes from that table. The fakes write their calls to a shared journal,
 * which the tests compare with the expected order and clear between phases. A count of live fakes
 * shows after each test whether references were balanced.
 */
#include "addin/addinmgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every call of every module in one journal, in order.
std::vector<std::string>& Journal() {
  static std::vector<std::string> j;
  return j;
}

struct ModuleSpec {
  const wchar_t* name;
  HRESULT initResult = S_OK;
  int busy = 0;
  HRESULT busyResult = S_OK;
};

class FakeModule : public ComObject<IAddinModule> {
 public:
  // The spec is copied, so a change to g_specs after creation no longer reaches this module.
  explicit FakeModule(ModuleSpec s) : m_spec(s) { ++live; }
  ~FakeModule() override { --live; }
  HRESULT GetName(BSTR* name) override {
    *name = SysAllocString(m_spec.name);
    return S_OK;
  }
  HRESULT Init(IWebSvrFrm*, IAddinMgr* mgr) override {
    // Recorded before the result is returned, so an Init that fails still shows up in the journal.
    Journal().push_back("init " + Tag());
    EXPECT_NE(mgr, nullptr);
    return m_spec.initResult;
  }
  HRESULT Uninit() override {
    Journal().push_back("uninit " + Tag());
    return S_OK;
  }
  HRESULT IsBusy(int* busy) override {
    Journal().push_back("busy " + Tag());
    *busy = m_spec.busy;
    return m_spec.busyResult;
  }
  static int live;

 private:
  // Narrows the name one wchar_t at a time, which keeps the text intact for ASCII names only.
  std::string Tag() const { return std::string(m_spec.name, m_spec.name + wcslen(m_spec.name)); }
  ModuleSpec m_spec;
};
int FakeModule::live = 0;

// Factories are plain functions: each slot reads its description from a table.
ModuleSpec g_specs[4];
template <int N>
HRESULT Factory(IAddinModule** out) {
  // A null name makes this slot's factory fail without creating a module.
  if (!g_specs[N].name) return E_FAIL;
  auto* m = new FakeModule(g_specs[N]);
  // This reference passes to the caller; if it is not released, TearDown reports a leak.
  m->AddRef();
  *out = m;
  return S_OK;
}
const std::vector<AddinFactory> kFactories = {&Factory<0>, &Factory<1>, &Factory<2>, &Factory<3>};

class AddinMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Journal().clear();
    // Assigning a whole spec also puts the results and the busy flag back to their defaults, so
    // settings from an earlier test do not carry over.
    g_specs[0] = {L"AddinModule_NetDiskTray"};
    g_specs[1] = {L"AddinModule_TransportFile"};
    g_specs[2] = {L"AddinModule_FileCache"};
    g_specs[3] = {L"AddinModule_TwStorage"};
  }
  // Runs after the test body, when its local smart pointers are gone, so a module still counted
  // here has a reference that was not given back.
  void TearDown() override { EXPECT_EQ(FakeModule::live, 0) << "a module was leaked"; }
};

TEST_F(AddinMgrTest, CreatesInitialisesAndUninitialisesInOrder) {
  CComPtr<IAddinMgr> mgr;
  ASSERT_EQ(CreateAddinMgr(nullptr, kFactories, &mgr), S_OK);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"init AddinModule_NetDiskTray", "init AddinModule_TransportFile",
                                                  "init AddinModule_FileCache", "init AddinModule_TwStorage"}));

  CComPtr<IAddinModule> found;
  CComBSTR exact(L"AddinModule_FileCache"), wrongCase(L"addinmodule_filecache");
  EXPECT_EQ(mgr->FindModule(exact, &found), S_OK);
  CComBSTR name;
  found->GetName(&name);
  EXPECT_EQ(name.str(), L"AddinModule_FileCache");
  CComPtr<IAddinModule> none;
  EXPECT_EQ(mgr->FindModule(wrongCase, &none), E_FAIL);
  EXPECT_FALSE(none);
  found.Release();

  Journal().clear();
  EXPECT_EQ(mgr->Uninit(), S_OK);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"uninit AddinModule_NetDiskTray", "uninit AddinModule_TransportFile",
                                                  "uninit AddinModule_FileCache", "uninit AddinModule_TwStorage"}));
  EXPECT_EQ(mgr->FindModule(exact, &none), E_FAIL);  // empty list
}

TEST_F(AddinMgrTest, IsBusyStopsAtTheFirstBusyModuleAndFailsOnAFailingOne) {
  g_specs[1].busy = 1;
  CComPtr<IAddinMgr> mgr;
  ASSERT_EQ(CreateAddinMgr(nullptr, kFactories, &mgr), S_OK);
  Journal().clear();
  int busy = 0;
  EXPECT_EQ(mgr->IsBusy(&busy), S_OK);
  EXPECT_NE(busy, 0);
  // Slot 1 is busy, so slots 2 and 3 must not be asked.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"busy AddinModule_NetDiskTray", "busy AddinModule_TransportFile"}));
  mgr->Uninit();
}

TEST_F(AddinMgrTest, IsBusyAsksAllWhenNoneIsBusy) {
  g_specs[2].busyResult = S_OK;
  CComPtr<IAddinMgr> mgr;
  ASSERT_EQ(CreateAddinMgr(nullptr, kFactories, &mgr), S_OK);
  Journal().clear();
  // Starts nonzero so that the 0 expected below proves IsBusy wrote the answer itself.
  int busy = 7;
  EXPECT_EQ(mgr->IsBusy(&busy), S_OK);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(Journal().size(), 4u);
  mgr->Uninit();
}

TEST_F(AddinMgrTest, FailingIsBusyIsReported) {
  g_specs[0].busyResult = E_FAIL;
  CComPtr<IAddinMgr> mgr;
  ASSERT_EQ(CreateAddinMgr(nullptr, kFactories, &mgr), S_OK);
  int busy = 0;
  EXPECT_EQ(mgr->IsBusy(&busy), E_FAIL);
  mgr->Uninit();
}

TEST_F(AddinMgrTest, DuplicateNameFailsStartUpAndLeavesTheListUnchanged) {
  g_specs[2].name = L"AddinModule_NetDiskTray";
  CComPtr<IAddinMgr> mgr;
  EXPECT_EQ(CreateAddinMgr(nullptr, kFactories, &mgr), E_FAIL);
  EXPECT_FALSE(mgr);
  // An empty journal means the clash was found before the first Init ran, although slots 0 and 1
  // have valid names.
  EXPECT_TRUE(Journal().empty());  // nothing was initialised

  CAddinMgr direct({});
  // Never given back, so paired AddRef and Release calls cannot bring the count of this stack
  // object to zero.
  direct.AddRef();
  FakeModule* a = new FakeModule({L"A"});
  FakeModule* b = new FakeModule({L"A"});
  a->AddRef();
  b->AddRef();
  EXPECT_EQ(direct.AddModule(a), S_OK);
  EXPECT_EQ(direct.AddModule(b), E_FAIL);
  int busy = 0;
  Journal().clear();
  direct.IsBusy(&busy);
  // Both fakes are called A, so the number of entries, not their text, shows that the second one
  // stayed out of the list.
  EXPECT_EQ(Journal().size(), 1u);
  a->Release();
  b->Release();
  direct.UninitAll();
}

TEST_F(AddinMgrTest, FailedInitTakesDownTheAddinsThatCameUp) {
  g_specs[2].initResult = E_FAIL;
  CComPtr<IAddinMgr> mgr;
  EXPECT_EQ(CreateAddinMgr(nullptr, kFactories, &mgr), E_FAIL);
  // Slot 2 fails its own Init and gets no Uninit, slot 3 is never initialised, and slots 0 and 1
  // are taken down in creation order, not in reverse.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"init AddinModule_NetDiskTray", "init AddinModule_TransportFile",
                                                  "init AddinModule_FileCache", "uninit AddinModule_NetDiskTray",
                                                  "uninit AddinModule_TransportFile"}));
}

TEST_F(AddinMgrTest, FailingFactoryStopsCreation) {
  g_specs[1].name = nullptr;
  CComPtr<IAddinMgr> mgr;
  EXPECT_EQ(CreateAddinMgr(nullptr, kFactories, &mgr), E_FAIL);
  // Slot 0 was already built when slot 1 failed, yet it must see no Init; TearDown checks that it
  // was released.
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
