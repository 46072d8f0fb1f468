// A reference-counted wide string with the shape of ATL's CStringW, for the
// interfaces whose operations return one by value.
//
// Copies share one buffer (the count is atomic, so copies may live on
// different threads); a change to a shared buffer copies it first.
// Header-only so that both sides of an interface agree on the layout: one
// pointer to the text, preceded by its header.
//
// Strings cross module boundaries: a string made in one module (a DLL) may be
// copied, changed and freed in another (its host), each built from this
// header. So nothing here depends on which module's copy of the code runs:
//  - buffers come from the process heap (malloc outside Windows), which every
//    module shares, never from a module's own C++ runtime;
//  - the empty string uses no allocation: it points at a static header whose
//    count is kStaticRefs. Each module has its own such header; all are
//    recognised by that count, never by address, and never counted or freed.
// As with ATL, an empty string made by a module points into that module: do
// not keep one after the module is unloaded (non-empty strings may outlive it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

#if !defined(_WIN32)
#include <cstdlib>
#endif

#if defined(_WIN32)
// The process heap, declared as in <windows.h> so that this header does not
// pull all of it into every user of the interfaces.
extern "C" {
__declspec(dllimport) void* __stdcall GetProcessHeap(void);
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, unsigned long flags, size_t bytes);
__declspec(dllimport) int __stdcall HeapFree(void* heap, unsigned long flags, void* memory);
}
#endif

namespace ATL {

class CStringW {
 public:
  CStringW() noexcept : m_pszData(EmptyText()) {}
  CStringW(const wchar_t* text) : m_pszData(EmptyText()) { Assign(text, Length(text)); }
  CStringW(const wchar_t* text, int length) : m_pszData(EmptyText()) {
    Assign(text, length > 0 && text ? static_cast<size_t>(length) : 0);
  }
  CStringW(const CStringW& other) noexcept : m_pszData(other.m_pszData) { AddRef(); }
  CStringW(CStringW&& other) noexcept : m_pszData(other.m_pszData) { other.m_pszData = EmptyText(); }
  ~CStringW() { Release(); }

  CStringW& operator=(const CStringW& other) noexcept {
    if (m_pszData != other.m_pszData) {
      other.AddRef();
      Release();
      m_pszData = other.m_pszData;
    }
    return *this;
  }
  CStringW& operator=(CStringW&& other) noexcept {
    if (this != &other) {
      Release();
      m_pszData = other.m_pszData;
      other.m_pszData = EmptyText();
    }
    return *this;
  }
  CStringW& operator=(const wchar_t* text) {
    CStringW copy(text);
    return *this = static_cast<CStringW&&>(copy);
  }

  int GetLength() const noexcept { return static_cast<int>(Header()->length); }
  bool IsEmpty() const noexcept { return Header()->length == 0; }
  const wchar_t* GetString() const noexcept { return m_pszData; }
  operator const wchar_t*() const noexcept { return m_pszData; }
  wchar_t GetAt(int index) const noexcept { return m_pszData[index]; }

  void Empty() noexcept {
    Release();
    m_pszData = EmptyText();
  }

  CStringW& Append(const wchar_t* text, int length) {
    if (text == nullptr || length <= 0) return *this;
    const size_t oldLength = Header()->length;
    // `text` may point into this string: copy into the new buffer first.
    Data* grown = Allocate(oldLength + static_cast<size_t>(length));
    wmemcpy(grown->Text(), m_pszData, oldLength);
    wmemcpy(grown->Text() + oldLength, text, static_cast<size_t>(length));
    Release();
    m_pszData = grown->Text();
    return *this;
  }
  CStringW& operator+=(const wchar_t* text) { return Append(text, static_cast<int>(Length(text))); }
  CStringW& operator+=(const CStringW& other) { return Append(other.GetString(), other.GetLength()); }

  int Compare(const wchar_t* text) const noexcept { return wcscmp(m_pszData, text ? text : L""); }
  friend bool operator==(const CStringW& a, const CStringW& b) noexcept {
    return a.GetLength() == b.GetLength() && wmemcmp(a.m_pszData, b.m_pszData, a.Header()->length) == 0;
  }
  friend bool operator==(const CStringW& a, const wchar_t* b) noexcept { return a.Compare(b) == 0; }
  friend bool operator==(const wchar_t* a, const CStringW& b) noexcept { return b.Compare(a) == 0; }
  friend bool operator!=(const CStringW& a, const CStringW& b) noexcept { return !(a == b); }

 private:
  // The count of a header that is never counted nor freed (the empty text).
  static constexpr long kStaticRefs = -1;

  struct Data {
    std::atomic<long> refs;
    size_t length;
    wchar_t* Text() { return reinterpret_cast<wchar_t*>(this + 1); }
  };
  struct Nil {
    Data header;
    wchar_t text[1];
  };

  static size_t Length(const wchar_t* text) noexcept { return text ? wcslen(text) : 0; }

  static wchar_t* EmptyText() noexcept {
    // Constant-initialised: no guard, ready before any constructor runs.
    static Nil s_nil = {{{kStaticRefs}, 0}, {L'\0'}};
    return s_nil.header.Text();
  }
  Data* Header() const noexcept { return reinterpret_cast<Data*>(m_pszData) - 1; }
  bool IsStatic() const noexcept { return Header()->refs.load(std::memory_order_relaxed) == kStaticRefs; }

  static void* AllocateMemory(size_t bytes) noexcept {
#if defined(_WIN32)
    return HeapAlloc(GetProcessHeap(), 0, bytes);
#else
    return std::malloc(bytes);
#endif
  }
  static void FreeMemory(void* memory) noexcept {
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, memory);
#else
    std::free(memory);
#endif
  }

  static Data* Allocate(size_t length) {
    if (length > (static_cast<size_t>(-1) - sizeof(Data)) / sizeof(wchar_t) - 1) throw std::bad_alloc();
    void* memory = AllocateMemory(sizeof(Data) + (length + 1) * sizeof(wchar_t));
    if (memory == nullptr) throw std::bad_alloc();
    Data* data = new (memory) Data{{1}, length};
    data->Text()[length] = L'\0';
    return data;
  }

  void Assign(const wchar_t* text, size_t length) {
    if (length == 0) return;
    Data* data = Allocate(length);
    wmemcpy(data->Text(), text, length);
    Release();
    m_pszData = data->Text();
  }

  void AddRef() const noexcept {
    if (!IsStatic()) Header()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() noexcept {
    if (!IsStatic()) {
      Data* data = Header();
      if (data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        data->~Data();
        FreeMemory(data);
      }
    }
    m_pszData = EmptyText();
  }

  wchar_t* m_pszData;
};

}  // namespace ATL
