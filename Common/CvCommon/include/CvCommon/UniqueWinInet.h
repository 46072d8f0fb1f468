// The owner of WinINet handles (sessions, connections, requests).
#pragma once

#include <windows.h>
#include <wininet.h>

#include "CvCommon/UniqueHandle.h"

namespace CvCommon {
namespace handle_traits {
struct wininet {
  using pointer = HINTERNET;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::InternetCloseHandle(h); }
};
}  // namespace handle_traits

using unique_hinternet_wininet = unique_any<handle_traits::wininet>;

}  // namespace CvCommon
