// The owner of WinHTTP handles (sessions, connections, requests).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "CvCommon/UniqueHandle.h"

namespace CvCommon {
namespace handle_traits {
struct winhttp {
  using pointer = HINTERNET;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::WinHttpCloseHandle(h); }
};
}  // namespace handle_traits

using unique_hinternet_winhttp = unique_any<handle_traits::winhttp>;

}  // namespace CvCommon
