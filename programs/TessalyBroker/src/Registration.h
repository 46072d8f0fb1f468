// The broker's installation step: the class, its interface and type library
// in HKLM (what `TessalyBroker.exe /RegServer` and `/UnregServer` do).
#pragma once

#include <windows.h>

#include <string>

namespace Broker {

// The broker pipe's in-process proxy, installed beside the program.
constexpr wchar_t kPipeProxyFile[] = L"TessalyBrokerProxy.dll";

// Registers the broker class with `programPath` as its local server, the
// type library embedded in the program, and through it the interface (for
// the automation marshaler). `serverArguments`, when not empty, is added to
// the server's command line (e.g. "/IdleTimeout:500"). The class is written
// to both registry views, since clients ask for it with
// CLSCTX_ACTIVATE_32_BIT_SERVER. When the pipe proxy is installed beside the
// program, its class is registered too (64-bit view: the proxy is a 64-bit
// library).
HRESULT RegisterServer(const std::wstring& programPath, const std::wstring& serverArguments);

// True when the pipe proxy beside `programPath` is the one registered for
// its class: only then may objects be marshalled to it.
bool PipeProxyInstalled(const std::wstring& programPath);

// Removes what RegisterServer wrote; S_OK also when nothing was registered.
HRESULT UnregisterServer();

}  // namespace Broker
