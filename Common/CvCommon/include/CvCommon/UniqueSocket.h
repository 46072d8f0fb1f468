// Owners of Winsock sockets and of getaddrinfo's address lists.
//
// Winsock 2 must be declared before windows.h, which otherwise brings the
// old winsock.h: include this header (or <winsock2.h>) before any header that
// includes windows.h.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "CvCommon/UniqueHandle.h"

namespace CvCommon {
namespace handle_traits {
struct winsock_socket {
  using pointer = SOCKET;
  static pointer invalid() noexcept { return INVALID_SOCKET; }
  static void close(pointer h) noexcept { ::closesocket(h); }
};
struct address_list {
  using pointer = addrinfo*;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::freeaddrinfo(h); }
};
}  // namespace handle_traits

using unique_socket = unique_any<handle_traits::winsock_socket>;
using unique_addrinfo = unique_any<handle_traits::address_list>;  // getaddrinfo's result

}  // namespace CvCommon
