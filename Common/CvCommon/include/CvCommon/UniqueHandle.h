// One owning type per handle kind. (WinHTTP and WinINet handles, whose
// headers cannot meet in one file, have owners in UniqueWinHttp.h and
// UniqueWinInet.h; sockets and address lists, whose header must come before
// windows.h, in UniqueSocket.h; SSPI's objects in UniqueSspi.h.)
//
// `unique_any<Traits>` owns a single handle whose type, close function and
// invalid value come from `Traits`. Closing restores the caller's last error,
// so an owner going out of scope never hides the error a failing call set.
// `put()` releases what is held and returns the address for an out-parameter.
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <objbase.h>
#include <oleauto.h>

#include <utility>

namespace CvCommon {

template <typename Traits>
class unique_any {
 public:
  using pointer = typename Traits::pointer;

  unique_any() noexcept : m_handle(Traits::invalid()) {}
  explicit unique_any(pointer handle) noexcept : m_handle(handle) {}
  unique_any(unique_any&& other) noexcept : m_handle(other.release()) {}
  unique_any& operator=(unique_any&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_any(const unique_any&) = delete;
  unique_any& operator=(const unique_any&) = delete;
  ~unique_any() { reset(); }

  pointer get() const noexcept { return m_handle; }
  explicit operator bool() const noexcept { return m_handle != Traits::invalid(); }

  pointer release() noexcept { return std::exchange(m_handle, Traits::invalid()); }

  // Closes the held handle (keeping the thread's last error) and takes `handle`.
  void reset(pointer handle = Traits::invalid()) noexcept {
    pointer old = std::exchange(m_handle, handle);
    if (old != Traits::invalid()) {
      const DWORD lastError = ::GetLastError();
      Traits::close(old);
      ::SetLastError(lastError);
    }
  }

  // Frees what is held and returns the slot for an API's out-parameter.
  pointer* put() noexcept {
    reset();
    return &m_handle;
  }

 private:
  pointer m_handle;
};

namespace handle_traits {

struct handle_null {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct handle_invalid {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct find_handle {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer h) noexcept { ::FindClose(h); }
};
struct hkey {
  using pointer = HKEY;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::RegCloseKey(h); }
};
struct hmodule {
  using pointer = HMODULE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::FreeLibrary(h); }
};
struct service_handle {
  using pointer = SC_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseServiceHandle(h); }
};
// The CryptoAPI closes say whether they succeeded (for report_close_failure).
struct crypt_prov {
  using pointer = HCRYPTPROV;
  static pointer invalid() noexcept { return 0; }
  static bool close(pointer h) noexcept { return ::CryptReleaseContext(h, 0) != FALSE; }
};
struct crypt_key {
  using pointer = HCRYPTKEY;
  static pointer invalid() noexcept { return 0; }
  static bool close(pointer h) noexcept { return ::CryptDestroyKey(h) != FALSE; }
};
struct crypt_hash {
  using pointer = HCRYPTHASH;
  static pointer invalid() noexcept { return 0; }
  static bool close(pointer h) noexcept { return ::CryptDestroyHash(h) != FALSE; }
};
struct bcrypt_algorithm {
  using pointer = BCRYPT_ALG_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct bcrypt_hash {
  using pointer = BCRYPT_HASH_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::BCryptDestroyHash(h); }
};
struct bstr {
  using pointer = BSTR;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::SysFreeString(h); }
};
template <typename Interface>
struct com_interface {
  using pointer = Interface*;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { h->Release(); }
};
struct cert_context {
  using pointer = PCCERT_CONTEXT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CertFreeCertificateContext(h); }
};
struct cert_chain {
  using pointer = PCCERT_CHAIN_CONTEXT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CertFreeCertificateChain(h); }
};
struct global_mem {
  using pointer = void*;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::GlobalFree(h); }
};
struct local_mem {
  using pointer = HLOCAL;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::LocalFree(h); }
};

// `Traits` whose close, when it fails, also calls `OnFailure()` (with the
// close's last error still set), for a clean-up whose failure is logged:
//   void HashNotDestroyed() { Log(L"CryptDestroyHash failed", ::GetLastError()); }
//   unique_any<report_close_failure<crypt_hash, HashNotDestroyed>> hash;
// `Traits::close` returns whether it succeeded.
template <typename Traits, auto OnFailure>
struct report_close_failure : Traits {
  static void close(typename Traits::pointer h) noexcept {
    if (!Traits::close(h)) OnFailure();
  }
};

}  // namespace handle_traits

using unique_handle = unique_any<handle_traits::handle_null>;       // events, processes, threads
using unique_hfile = unique_any<handle_traits::handle_invalid>;     // files, pipes
using unique_hfind = unique_any<handle_traits::find_handle>;
using unique_hkey = unique_any<handle_traits::hkey>;
using unique_hmodule = unique_any<handle_traits::hmodule>;
using unique_schandle = unique_any<handle_traits::service_handle>;  // service manager, services
using unique_hcryptprov = unique_any<handle_traits::crypt_prov>;
using unique_hcryptkey = unique_any<handle_traits::crypt_key>;
using unique_hcrypthash = unique_any<handle_traits::crypt_hash>;
using unique_bcrypt_algorithm = unique_any<handle_traits::bcrypt_algorithm>;
using unique_bcrypt_hash = unique_any<handle_traits::bcrypt_hash>;
using unique_cert_context = unique_any<handle_traits::cert_context>;
using unique_cert_chain = unique_any<handle_traits::cert_chain>;
using unique_bstr = unique_any<handle_traits::bstr>;
using unique_hlocal = unique_any<handle_traits::local_mem>;
using unique_hglobal = unique_any<handle_traits::global_mem>;  // also texts WinHTTP hands out

// One reference to a COM interface. For an activation's out-parameter:
//   CoCreateInstance(clsid, nullptr, context, IID_IFoo, com.put_void());
template <typename Interface>
class unique_com : public unique_any<handle_traits::com_interface<Interface>> {
 public:
  using unique_any<handle_traits::com_interface<Interface>>::unique_any;
  Interface* operator->() const noexcept { return this->get(); }
  void** put_void() noexcept { return reinterpret_cast<void**>(this->put()); }
};

// COM on the calling thread, from a CoInitialize/CoInitializeEx result to the
// end of the scope. CoUninitialize balances only an initialization that
// succeeded (S_OK or S_FALSE): after RPC_E_CHANGED_MODE the thread keeps the
// apartment someone else opened, and uninitializing it would close theirs.
class unique_couninitialize_call {
 public:
  explicit unique_couninitialize_call(HRESULT initResult) noexcept : m_bInitialized(SUCCEEDED(initResult)) {}
  unique_couninitialize_call(const unique_couninitialize_call&) = delete;
  unique_couninitialize_call& operator=(const unique_couninitialize_call&) = delete;
  ~unique_couninitialize_call() {
    if (m_bInitialized) ::CoUninitialize();
  }

 private:
  bool m_bInitialized;
};

// A clean-up action for the rare resource with no owner type; `dismiss()`
// cancels it.
template <typename F>
class scope_exit {
 public:
  explicit scope_exit(F&& f) noexcept : m_fn(std::move(f)) {}
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;
  ~scope_exit() {
    if (m_active) m_fn();
  }
  void dismiss() noexcept { m_active = false; }

 private:
  F m_fn;
  bool m_active = true;
};

template <typename F>
scope_exit<F> make_scope_exit(F&& f) noexcept {
  return scope_exit<F>(std::forward<F>(f));
}

}  // namespace CvCommon
