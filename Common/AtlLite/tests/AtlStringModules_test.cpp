// The string across module boundaries, with a real DLL (atlstring_peer.dll)
// built from the same header: strings made in one module are copied, changed
// and freed in the other, empty ones included.
//
// CTest runs these tests under Wine's heap checks (WINEDEBUG=warn+heap) and
// fails them on any complaint of the heap channel in their output: Wine
// writes its warnings to the process's own Unix stderr, which no Windows
// parent process can read, so the scan is CTest's (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <windows.h>

#include "CvCommon/UniqueHandle.h"
#include "StringPeer.h"
#include "TestSupport/TestSupport.h"

using ATL::CStringW;

// Frees a block that is not one: run on its own, it shows that the heap
// checks are on and that their complaints reach the scan.
TEST(HeapChecks, DISABLED_ComplainAboutABadBlock) {
  static char notABlock[64];
  ::HeapFree(::GetProcessHeap(), 0, notABlock + 16);
}

TEST(CStringWModules, StringsCrossTheModuleBoundary) {
  CvCommon::unique_hmodule dll(::LoadLibraryW((TestSupport::ExeFolder() + L"atlstring_peer.dll").c_str()));
  ASSERT_TRUE(dll);
  auto make = reinterpret_cast<PFN_MakeStringPeer>(reinterpret_cast<void*>(::GetProcAddress(dll.get(), "MakeStringPeer")));
  ASSERT_TRUE(make);
  IStringPeer* peer = make();

  for (int round = 0; round < 50; ++round) {
    {  // The DLL's empty string, copied and dropped in every order here.
      CStringW empty = peer->Empty();
      EXPECT_TRUE(empty.IsEmpty());
      CStringW copy = empty;
      CStringW assigned;
      assigned = copy;
      copy.Empty();
      CStringW grown = peer->Empty();
      grown += L"grown here";
      EXPECT_EQ(L"grown here", grown);
      CStringW outlives(peer->Empty());
      empty = CStringW();
      EXPECT_TRUE(outlives.IsEmpty() && assigned.IsEmpty());
    }
    {  // The DLL's text, shared, changed and freed here.
      CStringW text = peer->Text(L"made there");
      CStringW shared = text;
      shared += L", changed here";
      EXPECT_EQ(L"made there", text);
      EXPECT_EQ(L"made there, changed here", shared);
      text = shared;
    }
    {  // Ours, empty and not, copied, changed and freed there.
      CStringW empty;
      CStringW text(L"made here");
      EXPECT_EQ(L"there", peer->Appended(empty, L"there"));
      EXPECT_EQ(L"made here, there", peer->Appended(text, L", there"));
      EXPECT_TRUE(peer->Appended(empty, L"").IsEmpty());
      peer->Keep(empty);
      peer->Keep(text);
      peer->Keep(peer->Empty());
      peer->Keep(peer->Text(L"theirs"));
    }
    EXPECT_EQ(L"|made here||theirs", peer->Kept());
    CStringW kept = peer->Kept();
    peer->Forget();  // the DLL drops its copies of our buffers
    EXPECT_EQ(L"|made here||theirs", kept);
  }

  // A non-empty string made there lives on the shared heap: it outlives the DLL.
  CStringW survivor = peer->Text(L"outlives the DLL");
  peer->Destroy();
  dll.reset();
  EXPECT_EQ(L"outlives the DLL", survivor);
  survivor += L"!";
  EXPECT_EQ(L"outlives the DLL!", survivor);
}
