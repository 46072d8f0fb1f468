// Opens Wine's desktop and keeps it open until it is ended.
//
// The first process that needs a window (a COM single-threaded apartment
// makes one) starts Wine's desktop process, which inherits that process's
// standard handles and keeps them until no process uses the desktop. Under
// CTest, with other tests using the desktop beside it, a test that happened
// to start it would end only minutes after it finished. The test command
// starts this program first, with handles nobody reads, so the desktop is
// never a test's.
#include <windows.h>

int wmain() {
  if (::GetDesktopWindow() == nullptr) return 1;
  ::Sleep(INFINITE);
  return 0;
}
