// KoraJson.dll: the exports of KoraJson.h, each forwarded to its portable
// implementation in JsonApi.cpp (which checks its arguments and never
// throws). Text is passed as char16_t, wchar_t's representation on Windows.
#include "JsonApi.h"
#include "KoraJson.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide text is UTF-16");

namespace Api = KoraJson::Api;

namespace {

const char16_t* Units(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
char16_t* Units(wchar_t* text) { return reinterpret_cast<char16_t*>(text); }

}  // namespace

extern "C" {

KORA_JSON_RESULT KORA_PA_JsonValue_CreateJsonHandle(KORA_JSON_HANDLE* phJson) { return Api::CreateJsonHandle(phJson); }

KORA_JSON_RESULT KORA_PA_JsonValue_DestroyJsonHandle(KORA_JSON_HANDLE* phJson) {
  return Api::DestroyJsonHandle(phJson);
}

KORA_JSON_RESULT KORA_PA_JsonValue_ShareJsonHandle(KORA_JSON_HANDLE hSource, KORA_JSON_HANDLE* phJson) {
  return Api::ShareJsonHandle(hSource, phJson);
}

KORA_JSON_RESULT KORA_PA_JsonValue_Reader(KORA_JSON_HANDLE hJson, const wchar_t* pwszText) {
  return Api::Reader(hJson, Units(pwszText));
}

KORA_JSON_RESULT KORA_PA_JsonValue_StyleWriter(KORA_JSON_HANDLE hJson, wchar_t* pwszBuffer, uint32_t* puiLength) {
  return Api::StyleWriter(hJson, Units(pwszBuffer), puiLength);
}

KORA_JSON_RESULT KORA_PA_JsonValue_FastWriter(KORA_JSON_HANDLE hJson, wchar_t* pwszBuffer, uint32_t* puiLength) {
  return Api::FastWriter(hJson, Units(pwszBuffer), puiLength);
}

KORA_JSON_RESULT KORA_PA_JsonValue_GetAtKey(KORA_JSON_HANDLE hJson, KORA_JSON_HANDLE* phOut, const wchar_t* pwszKey) {
  return Api::GetAtKey(hJson, phOut, Units(pwszKey));
}

KORA_JSON_RESULT KORA_PA_JsonValue_GetAtIndex(KORA_JSON_HANDLE hJson, KORA_JSON_HANDLE* phOut, uint32_t uiIndex) {
  return Api::GetAtIndex(hJson, phOut, uiIndex);
}

int KORA_PA_JsonValue_isMember(KORA_JSON_HANDLE hJson, const wchar_t* pwszKey) {
  return Api::IsMember(hJson, Units(pwszKey));
}

KORA_JSON_RESULT KORA_PA_JsonValue_GetInt(KORA_JSON_HANDLE hJson, int32_t* piValue) {
  return Api::GetInt(hJson, piValue);
}

KORA_JSON_RESULT KORA_PA_JsonValue_GetUInt(KORA_JSON_HANDLE hJson, uint32_t* puiValue) {
  return Api::GetUInt(hJson, puiValue);
}

KORA_JSON_RESULT KORA_PA_JsonValue_GetBool(KORA_JSON_HANDLE hJson, bool* pbValue) {
  return Api::GetBool(hJson, pbValue);
}

KORA_JSON_RESULT KORA_PA_JsonValue_GetString(KORA_JSON_HANDLE hJson, wchar_t* pwszBuffer, uint32_t* puiLength) {
  return Api::GetString(hJson, Units(pwszBuffer), puiLength);
}

KORA_JSON_RESULT KORA_PA_JsonValue_PutInt(KORA_JSON_HANDLE hJson, int32_t iValue) { return Api::PutInt(hJson, iValue); }

KORA_JSON_RESULT KORA_PA_JsonValue_PutUInt(KORA_JSON_HANDLE hJson, uint32_t uiValue) {
  return Api::PutUInt(hJson, uiValue);
}

KORA_JSON_RESULT KORA_PA_JsonValue_PutUInt64(KORA_JSON_HANDLE hJson, uint64_t ullValue) {
  return Api::PutUInt64(hJson, ullValue);
}

KORA_JSON_RESULT KORA_PA_JsonValue_PutBool(KORA_JSON_HANDLE hJson, bool bValue) { return Api::PutBool(hJson, bValue); }

KORA_JSON_RESULT KORA_PA_JsonValue_PutString(KORA_JSON_HANDLE hJson, const wchar_t* pwszValue) {
  return Api::PutString(hJson, Units(pwszValue));
}

KORA_JSON_RESULT KORA_PA_JsonValue_PutJsonHandle(KORA_JSON_HANDLE hJson, KORA_JSON_HANDLE hSource) {
  return Api::PutJsonHandle(hJson, hSource);
}

}  // extern "C"
