// The exported functions' behaviour, without any platform code: argument and
// handle checks, the two-call text fetch and the result of every case, as
// KoraJson.h describes them. KoraJsonDll.cpp forwards each export here (text
// as char16_t, which is wchar_t's representation on Windows), so the native
// sanitizer build tests exactly what the DLL does.
//
// No function throws; an allocation failure gives KORA_JSON_E_OUT_OF_MEMORY.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KoraJson.h"

namespace KoraJson {
namespace Api {

KORA_JSON_RESULT CreateJsonHandle(KORA_JSON_HANDLE* handle);
KORA_JSON_RESULT DestroyJsonHandle(KORA_JSON_HANDLE* handle);
KORA_JSON_RESULT ShareJsonHandle(KORA_JSON_HANDLE source, KORA_JSON_HANDLE* handle);

// `text` is NUL-terminated.
KORA_JSON_RESULT Reader(KORA_JSON_HANDLE handle, const char16_t* text);
// The same over counted text, which may contain NUL units (refused as JSON).
KORA_JSON_RESULT ReadText(KORA_JSON_HANDLE handle, const char16_t* text, size_t length);

KORA_JSON_RESULT StyleWriter(KORA_JSON_HANDLE handle, char16_t* buffer, uint32_t* length);
KORA_JSON_RESULT FastWriter(KORA_JSON_HANDLE handle, char16_t* buffer, uint32_t* length);

KORA_JSON_RESULT GetAtKey(KORA_JSON_HANDLE handle, KORA_JSON_HANDLE* out, const char16_t* key);
KORA_JSON_RESULT GetAtIndex(KORA_JSON_HANDLE handle, KORA_JSON_HANDLE* out, uint32_t index);
int IsMember(KORA_JSON_HANDLE handle, const char16_t* key);

KORA_JSON_RESULT GetInt(KORA_JSON_HANDLE handle, int32_t* value);
KORA_JSON_RESULT GetUInt(KORA_JSON_HANDLE handle, uint32_t* value);
KORA_JSON_RESULT GetBool(KORA_JSON_HANDLE handle, bool* value);
KORA_JSON_RESULT GetString(KORA_JSON_HANDLE handle, char16_t* buffer, uint32_t* length);

KORA_JSON_RESULT PutInt(KORA_JSON_HANDLE handle, int32_t value);
KORA_JSON_RESULT PutUInt(KORA_JSON_HANDLE handle, uint32_t value);
KORA_JSON_RESULT PutUInt64(KORA_JSON_HANDLE handle, uint64_t value);
KORA_JSON_RESULT PutBool(KORA_JSON_HANDLE handle, bool value);
KORA_JSON_RESULT PutString(KORA_JSON_HANDLE handle, const char16_t* value);
KORA_JSON_RESULT PutJsonHandle(KORA_JSON_HANDLE handle, KORA_JSON_HANDLE source);

}  // namespace Api
}  // namespace KoraJson
