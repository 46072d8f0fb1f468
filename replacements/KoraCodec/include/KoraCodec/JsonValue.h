// CJsonValue: the wrapper over one handle of the JSON handle library through
// which every broker message and mail payload is built and read.
//
// A wrapper either owns its handle (made by CreateEmpty/Create/CreateShared;
// destroyed with the wrapper) or borrows it (a member or element handed out
// by Member/Element). The sub-value last handed out is owned by this wrapper
// and destroyed when the next one is taken or the wrapper goes: keep at most
// one child of a wrapper in use at a time.
//
// Library failures never throw (only allocating a child can, std::bad_alloc): each operation stores its result in
// Result(); typed reads return their preset (0, false, empty) on failure.
// While KoraJson.dll cannot be used (Kora::PlatformLibrariesReady) nothing
// is called: every operation fails with 0xE0FF0021, as if the service that
// the JSON belongs to were not running.
// Not thread-safe: a tree is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KoraJson.h"

class CJsonValue {
 public:
  static constexpr int32_t kNotSet = static_cast<int32_t>(0x20FF0000);

  CJsonValue() = default;
  ~CJsonValue();
  CJsonValue(const CJsonValue&) = delete;
  CJsonValue& operator=(const CJsonValue&) = delete;

  // A new owned value holding null (a root to build a request in).
  bool Create();
  // A new owned value holding an empty array / an empty object.
  bool CreateEmptyArray();
  bool CreateEmptyObject();
  // One more owner of `other`'s value.
  bool CreateShared(const CJsonValue& other);

  // The member `key` (added when missing) or the element `index` (index n
  // of an n-element array appends). The previous child is destroyed first.
  CJsonValue& Member(const wchar_t* key);
  CJsonValue& Element(uint32_t index);
  bool IsMember(const wchar_t* key) const;

  int32_t GetInt();
  uint32_t GetUInt();
  bool GetBool();
  std::wstring GetString();

  int32_t PutInt(int32_t value);
  int32_t PutUInt(uint32_t value);
  int32_t PutUInt64(uint64_t value);
  int32_t PutBool(bool value);
  int32_t PutString(const wchar_t* value);
  int32_t PutJsonHandle(const CJsonValue& source);

  // Replaces the value by the parsed text; the parse status is stored.
  int32_t Parse(const wchar_t* text);
  // Indented / compact text; empty on failure.
  std::wstring StyleText();
  std::wstring FastText();

  const KORA_JSON_HANDLE& Handle() const { return m_handle; }
  int32_t Result() const { return m_iResult; }
  void SetResult(int32_t result) { m_iResult = result; }
  bool IsOwned() const { return m_bOwned; }

 private:
  // True when KoraJson.dll may be called; otherwise the result is set to
  // 0xE0FF0021.
  bool LibraryUsable();
  // Makes the borrowed `handle` this wrapper's child (a failed lookup
  // leaves a zero handle, on which every call fails).
  CJsonValue& Adopt(const KORA_JSON_HANDLE& handle);

  KORA_JSON_HANDLE m_handle = {};
  bool m_bOwned = false;
  std::unique_ptr<CJsonValue> m_child;
  int32_t m_iResult = kNotSet;
};
