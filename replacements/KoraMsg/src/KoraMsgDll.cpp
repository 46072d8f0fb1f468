// KoraMsg.dll: the exports of KoraMsg.h, each forwarded to its portable
// implementation in MsgApi.cpp (which checks its arguments and never throws).
// Wide text is passed as char16_t, wchar_t's representation on Windows.
//
// The native sanitizer build compiles this file too, as the C interface that
// portable callers of KoraMsg.h (the configuration codec) link against there.
// Its wchar_t is 32-bit: wide text then passes unit by unit (each UTF-16
// unit widened to a wchar_t and back), which keeps lengths and content.
#include <cwchar>
#include <vector>

#include "KoraMsg.h"
#include "MsgApi.h"

namespace Api = KoraMsg::Api;

namespace {

#if WCHAR_MAX == 0xFFFF
const char16_t* Units(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
char16_t* Units(wchar_t* text) { return reinterpret_cast<char16_t*>(text); }

KORA_STATUS PutWide(KORA_DATA_HANDLE handle, uint32_t name, const wchar_t* text, uint32_t length) {
  return Api::PutWString(handle, name, Units(text), length);
}
KORA_STATUS GetWide(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, wchar_t* buffer, uint32_t capacity,
                    uint32_t* length) {
  return Api::GetWStringAt(handle, name, index, Units(buffer), capacity, length);
}
#else
KORA_STATUS PutWide(KORA_DATA_HANDLE handle, uint32_t name, const wchar_t* text, uint32_t length) {
  if (text == nullptr) return Api::PutWString(handle, name, nullptr, length);
  const size_t count = length == KORA_MSG_NUL_TERMINATED ? wcslen(text) : length;
  std::vector<char16_t> units(text, text + count);
  units.push_back(u'\0');
  return Api::PutWString(handle, name, units.data(), length == KORA_MSG_NUL_TERMINATED ? length : count);
}
KORA_STATUS GetWide(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, wchar_t* buffer, uint32_t capacity,
                    uint32_t* length) {
  if (buffer == nullptr) return Api::GetWStringAt(handle, name, index, nullptr, capacity, length);
  std::vector<char16_t> units(capacity);
  const KORA_STATUS status = Api::GetWStringAt(handle, name, index, units.data(), capacity, length);
  for (uint32_t i = 0; i < capacity; ++i) buffer[i] = units[i];
  return status;
}
#endif

}  // namespace

extern "C" {

KORA_STATUS KORA_Msg_CreateDataHandle(uint32_t uiNameID, KORA_DATA_HANDLE* phData) {
  return Api::CreateDataHandle(uiNameID, phData);
}

KORA_STATUS KORA_Msg_DestroyDataHandle(KORA_DATA_HANDLE* phData) { return Api::DestroyDataHandle(phData); }

KORA_STATUS KORA_Msg_ShareDataHandle(KORA_DATA_HANDLE hData, KORA_DATA_HANDLE* phShared) {
  return Api::ShareDataHandle(hData, phShared);
}

KORA_STATUS KORA_Msg_DuplicateDataHandle(KORA_DATA_HANDLE hData, KORA_DATA_HANDLE* phCopy) {
  return Api::DuplicateDataHandle(hData, phCopy);
}

KORA_STATUS KORA_Msg_PutInt32(KORA_DATA_HANDLE hData, uint32_t uiName, int32_t iValue) {
  return Api::PutInt32(hData, uiName, iValue);
}

KORA_STATUS KORA_Msg_PutUInt32(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiValue) {
  return Api::PutUInt32(hData, uiName, uiValue);
}

KORA_STATUS KORA_Msg_PutString(KORA_DATA_HANDLE hData, uint32_t uiName, const char* pszText, uint32_t uiLength) {
  return Api::PutString(hData, uiName, pszText, uiLength);
}

KORA_STATUS KORA_Msg_PutWString(KORA_DATA_HANDLE hData, uint32_t uiName, const wchar_t* pwszText,
                                uint32_t uiLength) {
  return PutWide(hData, uiName, pwszText, uiLength);
}

KORA_STATUS KORA_Msg_PutBinary(KORA_DATA_HANDLE hData, uint32_t uiName, const void* pData, uint32_t uiLength) {
  return Api::PutBinary(hData, uiName, pData, uiLength);
}

KORA_STATUS KORA_Msg_PutData(KORA_DATA_HANDLE hData, KORA_DATA_HANDLE hNested) {
  return Api::PutData(hData, hNested);
}

KORA_STATUS KORA_Msg_GetInt32At(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex, int32_t* piValue) {
  return Api::GetInt32At(hData, uiName, uiIndex, piValue);
}

KORA_STATUS KORA_Msg_GetUInt32At(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex, uint32_t* puiValue) {
  return Api::GetUInt32At(hData, uiName, uiIndex, puiValue);
}

KORA_STATUS KORA_Msg_GetStringAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex, char* pszBuffer,
                                 uint32_t uiCapacity, uint32_t* puiLength) {
  return Api::GetStringAt(hData, uiName, uiIndex, pszBuffer, uiCapacity, puiLength);
}

KORA_STATUS KORA_Msg_GetWStringAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex, wchar_t* pwszBuffer,
                                  uint32_t uiCapacity, uint32_t* puiLength) {
  return GetWide(hData, uiName, uiIndex, pwszBuffer, uiCapacity, puiLength);
}

KORA_STATUS KORA_Msg_GetBinaryAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex, void* pBuffer,
                                 uint32_t uiCapacity, uint32_t* puiLength) {
  return Api::GetBinaryAt(hData, uiName, uiIndex, pBuffer, uiCapacity, puiLength);
}

KORA_STATUS KORA_Msg_GetDataAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                               KORA_DATA_HANDLE* phNested) {
  return Api::GetDataAt(hData, uiName, uiIndex, phNested);
}

KORA_STATUS KORA_Msg_ReadDataAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                KORA_DATA_HANDLE* phNested) {
  return Api::ReadDataAt(hData, uiName, uiIndex, phNested);
}

KORA_STATUS KORA_Msg_GetNameID(KORA_DATA_HANDLE hData, uint32_t* puiNameID) {
  return Api::GetNameID(hData, puiNameID);
}

KORA_STATUS KORA_Msg_GetSizeOf(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t* puiCount) {
  return Api::GetSizeOf(hData, uiName, puiCount);
}

KORA_STATUS KORA_Msg_Serialize(KORA_DATA_HANDLE hData, void* pBuffer, uint32_t uiCapacity, uint32_t* puiLength) {
  return Api::Serialize(hData, pBuffer, uiCapacity, puiLength);
}

KORA_STATUS KORA_Msg_Deserialize(const void* pBytes, uint32_t uiLength, KORA_DATA_HANDLE* phData) {
  return Api::Deserialize(pBytes, uiLength, phData);
}

KORA_STATUS KORA_Msg_DeserializeLimited(const void* pBytes, uint32_t uiLength, uint32_t uiMaxValues,
                                        KORA_DATA_HANDLE* phData) {
  return Api::Deserialize(pBytes, uiLength, phData, uiMaxValues);
}

}  // extern "C"
