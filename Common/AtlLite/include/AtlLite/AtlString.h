// A reference-counted wide string with the shape of ATL's CStringW, for the
// interfaces whose operations return one by value.
//
// Copies share one buffer (the count is atomic, so copies may live on
// different threads); a change to a shared buffer copies it first. The empty
// string uses no allocation. Header-only so that both sides of an interface
// agree on the layout: one pointer to the text, preceded by its header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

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
  struct Data {
    std::atomic<long> refs;
    size_t length;
    wchar_t* Text() { return reinterpret_cast<wchar_t*>(this + 1); }
  };

  static size_t Length(const wchar_t* text) noexcept { return text ? wcslen(text) : 0; }

  static wchar_t* EmptyText() noexcept {
    // Never freed: its count starts high and is never touched (see IsNil).
    alignas(Data) static unsigned char s_nil[sizeof(Data) + sizeof(wchar_t)] = {};
    return reinterpret_cast<wchar_t*>(reinterpret_cast<Data*>(s_nil) + 1);
  }
  bool IsNil() const noexcept { return m_pszData == EmptyText(); }
  Data* Header() const noexcept { return reinterpret_cast<Data*>(m_pszData) - 1; }

  static Data* Allocate(size_t length) {
    if (length > (static_cast<size_t>(-1) - sizeof(Data)) / sizeof(wchar_t) - 1) throw std::bad_alloc();
    void* memory = ::operator new(sizeof(Data) + (length + 1) * sizeof(wchar_t));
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
    if (!IsNil()) Header()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() noexcept {
    if (IsNil()) return;
    Data* data = Header();
    if (data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      data->~Data();
      ::operator delete(data);
    }
    m_pszData = EmptyText();
  }

  wchar_t* m_pszData;
};

}  // namespace ATL
