/*
 * Wraps one KoraJson library handle as a JSON value. Create, CreateShared and the CreateEmpty
 * helpers obtain a handle that the destructor later destroys, and Member and Element hand out
 * child wrappers over sub-handles. The reads, writes, Parse and the two writers forward to the
 * library, each first checking that the library is bound and otherwise recording
 * Kora::kNotRunning. m_iResult keeps the last result, and a negative value means failure. Only the
 * latest child is kept in m_child, so a reference from Member or Element lasts until the next
 * Member, Element or Parse call on its parent, or until the parent is destroyed.
 */
#include "KoraCodec/JsonValue.h"

#include <new>

#include "KoraStatus.h"
#include "KoraCodec/PlatformLibraries.h"

namespace {

using Fetch = KORA_JSON_RESULT (*)(KORA_JSON_HANDLE, wchar_t*, uint32_t*);

// The two-call text fetch: count, then count+1 units; empty on any failure.
std::wstring FetchText(const KORA_JSON_HANDLE& handle, Fetch fetch, int32_t& result) {
  // The first call passes no buffer so the library reports the needed length; a reported 5 gets a
  // 6-unit buffer. The text is then cut to whatever count the second call writes back into
  // capacity. A zero length returns empty even when the result is not negative.
  uint32_t length = 0;
  result = fetch(handle, nullptr, &length);
  if (result < 0 || length == 0) return std::wstring();
  std::wstring text;
  try {
    // An allocation failure is reported through result as KORA_JSON_E_OUT_OF_MEMORY instead of
    // escaping.
    text.resize(length + 1);
  } catch (const std::bad_alloc&) {
    result = KORA_JSON_E_OUT_OF_MEMORY;
    return std::wstring();
  }
  uint32_t capacity = length + 1;
  result = fetch(handle, &text[0], &capacity);
  if (result < 0) return std::wstring();
  text.resize(capacity);
  return text;
}

}  // namespace

bool CJsonValue::LibraryUsable() {
  if (Kora::PlatformLibrariesReady(Kora::kKoraJson)) return true;
  // Recording the status lets a caller that checks the result tell an unbound library from a
  // library failure.
  m_iResult = Kora::kNotRunning;
  return false;
}

CJsonValue::~CJsonValue() {
  // The child wrapper goes first, while the parent handle it came from still exists.
  m_child.reset();
  if (m_bOwned) KORA_PA_JsonValue_DestroyJsonHandle(&m_handle);
}

bool CJsonValue::Create() {
  // A wrapper that already owns a handle refuses a second Create, so that handle is never
  // overwritten.
  if (m_bOwned || !LibraryUsable()) return false;
  m_handle = {};
  m_handle.uiVersion = KORA_JSON_HANDLE_VERSION;
  m_iResult = KORA_PA_JsonValue_CreateJsonHandle(&m_handle);
  m_bOwned = m_iResult >= 0;
  return m_bOwned;
}

bool CJsonValue::CreateEmptyArray() {
  if (!Create()) return false;
  // True only means the handle exists; the outcome of loading "[]" is left in m_iResult alone.
  m_iResult = KORA_PA_JsonValue_Reader(m_handle, L"[]");
  return true;
}

bool CJsonValue::CreateEmptyObject() {
  if (!Create()) return false;
  m_iResult = KORA_PA_JsonValue_Reader(m_handle, L"{}");
  return true;
}

bool CJsonValue::CreateShared(const CJsonValue& other) {
  if (m_bOwned || !LibraryUsable()) return false;
  m_handle = {};
  m_handle.uiVersion = KORA_JSON_HANDLE_VERSION;
  m_iResult = KORA_PA_JsonValue_ShareJsonHandle(other.m_handle, &m_handle);
  m_bOwned = m_iResult >= 0;
  return m_bOwned;
}

CJsonValue& CJsonValue::Adopt(const KORA_JSON_HANDLE& handle) {
  m_child.reset(new CJsonValue());  // bad_alloc goes to the exported caller's catch
  m_child->m_handle = handle;
  return *m_child;
}

CJsonValue& CJsonValue::Member(const wchar_t* key) {
  m_child.reset();
  KORA_JSON_HANDLE out = {};
  // A child is returned even without the library, over a zeroed handle, so chained calls still
  // have an object; those calls then record kNotRunning in the child.
  if (!LibraryUsable()) return Adopt(out);
  m_iResult = KORA_PA_JsonValue_GetAtKey(m_handle, &out, key);
  return Adopt(out);
}

CJsonValue& CJsonValue::Element(uint32_t index) {
  m_child.reset();
  KORA_JSON_HANDLE out = {};
  if (!LibraryUsable()) return Adopt(out);
  m_iResult = KORA_PA_JsonValue_GetAtIndex(m_handle, &out, index);
  return Adopt(out);
}

bool CJsonValue::IsMember(const wchar_t* key) const {
  // Being const, this leaves m_iResult unchanged, and an unbound library reads as absent.
  return Kora::PlatformLibrariesReady(Kora::kKoraJson) && KORA_PA_JsonValue_isMember(m_handle, key) != 0;
}

int32_t CJsonValue::GetInt() {
  int32_t value = 0;
  if (!LibraryUsable()) return value;
  m_iResult = KORA_PA_JsonValue_GetInt(m_handle, &value);
  // A failed read yields 0, not whatever the library left in value.
  return m_iResult < 0 ? 0 : value;
}

uint32_t CJsonValue::GetUInt() {
  uint32_t value = 0;
  if (!LibraryUsable()) return value;
  m_iResult = KORA_PA_JsonValue_GetUInt(m_handle, &value);
  return m_iResult < 0 ? 0 : value;
}

bool CJsonValue::GetBool() {
  bool value = false;
  if (!LibraryUsable()) return value;
  m_iResult = KORA_PA_JsonValue_GetBool(m_handle, &value);
  return m_iResult < 0 ? false : value;
}

std::wstring CJsonValue::GetString() {
  return LibraryUsable() ? FetchText(m_handle, KORA_PA_JsonValue_GetString, m_iResult) : std::wstring();
}

int32_t CJsonValue::PutInt(int32_t value) {
  if (!LibraryUsable()) return m_iResult;
  return m_iResult = KORA_PA_JsonValue_PutInt(m_handle, value);
}
int32_t CJsonValue::PutUInt(uint32_t value) {
  if (!LibraryUsable()) return m_iResult;
  return m_iResult = KORA_PA_JsonValue_PutUInt(m_handle, value);
}
int32_t CJsonValue::PutUInt64(uint64_t value) {
  if (!LibraryUsable()) return m_iResult;
  return m_iResult = KORA_PA_JsonValue_PutUInt64(m_handle, value);
}
int32_t CJsonValue::PutBool(bool value) {
  if (!LibraryUsable()) return m_iResult;
  return m_iResult = KORA_PA_JsonValue_PutBool(m_handle, value);
}
int32_t CJsonValue::PutString(const wchar_t* value) {
  if (!LibraryUsable()) return m_iResult;
  return m_iResult = KORA_PA_JsonValue_PutString(m_handle, value);
}
int32_t CJsonValue::PutJsonHandle(const CJsonValue& source) {
  if (!LibraryUsable()) return m_iResult;
  return m_iResult = KORA_PA_JsonValue_PutJsonHandle(m_handle, source.m_handle);
}

int32_t CJsonValue::Parse(const wchar_t* text) {
  m_child.reset();
  if (!LibraryUsable()) return m_iResult;
  // A null text is read as an empty string.
  return m_iResult = KORA_PA_JsonValue_Reader(m_handle, text ? text : L"");
}

std::wstring CJsonValue::StyleText() {
  return LibraryUsable() ? FetchText(m_handle, KORA_PA_JsonValue_StyleWriter, m_iResult) : std::wstring();
}
std::wstring CJsonValue::FastText() {
  return LibraryUsable() ? FetchText(m_handle, KORA_PA_JsonValue_FastWriter, m_iResult) : std::wstring();
}
