/* KoraMsg.h: the message-buffer library (KoraMsg.dll).
 *
 * A data handle is a reference to a node: a 32-bit name ID and named values.
 * Names are 32-bit IDs; one name holds any number of values, read back by
 * index in the order they were put (index 0 first). A value is a signed or
 * unsigned 32-bit integer, a narrow string, a wide (UTF-16) string, a binary
 * block, or a nested node ("data"). The service and its client library carry
 * whole trees of nodes between processes as bytes (KORA_Msg_Serialize and
 * KORA_Msg_Deserialize).
 *
 * Ownership. Nodes are reference counted. CreateDataHandle, ShareDataHandle,
 * DuplicateDataHandle, GetDataAt, Deserialize and ReadDataAt (into an empty
 * handle) each give the caller one reference, which the caller releases with
 * KORA_Msg_DestroyDataHandle. Every other function takes handles by value and
 * neither takes nor releases a reference. Output handles are written only on
 * success and are not released first (except by ReadDataAt, below).
 *
 * Nested nodes. KORA_Msg_PutData stores a copy of the nested node as it is
 * at that moment (later changes to the caller's handle do not reach the
 * parent, and no tree can contain itself). KORA_Msg_GetDataAt hands out a new
 * reference to the stored node itself: changes made through it are seen by
 * the parent. KORA_Msg_ReadDataAt copies the stored node instead (see there).
 *
 * Threads. Reference counts are atomic: a node may be shared by handles on
 * any number of threads, and Share, Destroy and GetDataAt may run anywhere at
 * any time. Operations that only read (Get*, GetNameID, GetSizeOf, Duplicate,
 * Serialize, and the source of PutData) may run concurrently on one tree. An
 * operation that changes a node (Put*, ReadDataAt into a live handle) must not
 * overlap any other operation on that node or on a tree that contains it:
 * callers that share a node across threads lock around such writes.
 *
 * Strings. Narrow strings are bytes (the caller's code page or UTF-8); wide
 * strings are UTF-16 code units (wchar_t is 16-bit on Windows), stored as
 * given. Strings never contain a NUL unit. String lengths passed to the
 * Get*StringAt functions and returned by them count the terminating NUL; the
 * length of a binary value is its byte count.
 *
 * Two-call reads (KORA_Msg_GetStringAt, KORA_Msg_GetWStringAt,
 * KORA_Msg_GetBinaryAt, KORA_Msg_Serialize): with a NULL buffer the call sets
 * *length to the size needed (in units of the buffer) and succeeds. With a
 * buffer of `capacity` units it copies the value when it fits, sets *length
 * to the units written (terminator included for strings) and succeeds; when
 * it does not fit it writes nothing past the buffer (a string buffer of at
 * least one unit receives an empty string), sets *length to the size needed
 * and returns KORA_MSG_E_BUFFER_TOO_SMALL.
 *
 * Limits. KORA_Msg_Serialize writes, and KORA_Msg_Deserialize accepts, at
 * most KORA_MSG_MAX_DEPTH nodes on any path from the root (the root counts),
 * KORA_MSG_MAX_VALUES values in the whole tree and KORA_MSG_MAX_BYTES bytes;
 * both refuse more with KORA_MSG_E_LIMIT. Trees built in memory are not
 * limited.
 */
#ifndef KORA_MSG_H
#define KORA_MSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KORA_STATUS_DEFINED
#define KORA_STATUS_DEFINED
/* Status of every platform call: negative means failure. */
typedef int32_t KORA_STATUS;
#define IS_KORA_SUCCESS(s) ((KORA_STATUS)(s) >= 0)
#endif

/* Status codes of this library. */
#define KORA_MSG_S_SUCCESS          ((KORA_STATUS)0x20FF0000) /* done */
#define KORA_MSG_E_FAIL             ((KORA_STATUS)0xE0FF0001) /* unexpected internal failure */
#define KORA_MSG_E_INVALID_ARG      ((KORA_STATUS)0xE0FF0007) /* NULL pointer, empty or foreign handle */
#define KORA_MSG_E_OUT_OF_MEMORY    ((KORA_STATUS)0xE0190016) /* an allocation failed */
#define KORA_MSG_E_NOT_FOUND        ((KORA_STATUS)0xE0190031) /* no value with that name and index */
#define KORA_MSG_E_BUFFER_TOO_SMALL ((KORA_STATUS)0xE0190032) /* *length set to the size needed */
#define KORA_MSG_E_TYPE_MISMATCH    ((KORA_STATUS)0xE0190033) /* the value has another type */
#define KORA_MSG_E_MALFORMED        ((KORA_STATUS)0xE0190034) /* serialised bytes are not a valid tree */
#define KORA_MSG_E_LIMIT            ((KORA_STATUS)0xE0190035) /* depth, value count or size limit */

/* Serialisation limits (see "Limits" above). */
#define KORA_MSG_MAX_DEPTH  64u
#define KORA_MSG_MAX_VALUES 1048576u
#define KORA_MSG_MAX_BYTES  (64u * 1024u * 1024u)

/* Put*String length meaning "the text is NUL-terminated". */
#define KORA_MSG_NUL_TERMINATED 0xFFFFFFFFu

/* A data handle: passed by value, by address where a function fills it.
 * A zero-filled handle is empty. Live handles carry KORA_MSG_HANDLE_TAG in
 * uiReserved; pData is the library's. uiNameID is the node's name ID when
 * the handle was filled (KORA_Msg_GetNameID reads the node's current one). */
typedef struct KORA_DATA_HANDLE {
  uint32_t uiNameID;
  uint32_t uiReserved;
  void* pData;
} KORA_DATA_HANDLE;

#define KORA_MSG_HANDLE_TAG 0x47534D4Bu /* "KMSG" in memory */

#if defined(__cplusplus)
static_assert(sizeof(void*) != 8 || sizeof(KORA_DATA_HANDLE) == 16, "the data handle is 16 bytes");
#endif

#if defined(_WIN32) && !defined(KORA_MSG_BUILDING)
#define KORA_MSG_API __declspec(dllimport)
#else
#define KORA_MSG_API
#endif

/* A new empty node named uiNameID; *phData receives the first reference. */
KORA_MSG_API KORA_STATUS KORA_Msg_CreateDataHandle(uint32_t uiNameID, KORA_DATA_HANDLE* phData);

/* Releases the reference *phData holds and zero-fills *phData; the node goes
 * when its last reference does. An empty handle is left as it is (success). */
KORA_MSG_API KORA_STATUS KORA_Msg_DestroyDataHandle(KORA_DATA_HANDLE* phData);

/* A second reference to the same node: changes through either are seen by
 * both. */
KORA_MSG_API KORA_STATUS KORA_Msg_ShareDataHandle(KORA_DATA_HANDLE hData, KORA_DATA_HANDLE* phShared);

/* A new node holding a deep copy of hData's node (name ID, values, nested
 * nodes); later changes to either are not seen by the other. */
KORA_MSG_API KORA_STATUS KORA_Msg_DuplicateDataHandle(KORA_DATA_HANDLE hData, KORA_DATA_HANDLE* phCopy);

/* Put*: append a value under uiName (it becomes the last index). */
KORA_MSG_API KORA_STATUS KORA_Msg_PutInt32(KORA_DATA_HANDLE hData, uint32_t uiName, int32_t iValue);
KORA_MSG_API KORA_STATUS KORA_Msg_PutUInt32(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiValue);

/* The string is the first uiLength units of the text, or fewer when a NUL
 * comes first (pass KORA_MSG_NUL_TERMINATED for a terminated text). The text
 * may be NULL only when uiLength is 0 (an empty string). */
KORA_MSG_API KORA_STATUS KORA_Msg_PutString(KORA_DATA_HANDLE hData, uint32_t uiName, const char* pszText,
                                            uint32_t uiLength);
KORA_MSG_API KORA_STATUS KORA_Msg_PutWString(KORA_DATA_HANDLE hData, uint32_t uiName, const wchar_t* pwszText,
                                             uint32_t uiLength);

/* uiLength bytes from pData (NULL only when uiLength is 0). */
KORA_MSG_API KORA_STATUS KORA_Msg_PutBinary(KORA_DATA_HANDLE hData, uint32_t uiName, const void* pData,
                                            uint32_t uiLength);

/* Appends a copy of hNested's node under the nested node's name ID. */
KORA_MSG_API KORA_STATUS KORA_Msg_PutData(KORA_DATA_HANDLE hData, KORA_DATA_HANDLE hNested);

/* Get*At: the value at uiIndex under uiName. KORA_MSG_E_NOT_FOUND when there
 * is none, KORA_MSG_E_TYPE_MISMATCH when it has another type; the outputs are
 * then left as they were (lengths excepted, see "Two-call reads"). */
KORA_MSG_API KORA_STATUS KORA_Msg_GetInt32At(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                             int32_t* piValue);
KORA_MSG_API KORA_STATUS KORA_Msg_GetUInt32At(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                              uint32_t* puiValue);
/* Two-call reads; capacity and *puiLength in chars (wchar_t for the wide
 * form), terminator included. */
KORA_MSG_API KORA_STATUS KORA_Msg_GetStringAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                              char* pszBuffer, uint32_t uiCapacity, uint32_t* puiLength);
KORA_MSG_API KORA_STATUS KORA_Msg_GetWStringAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                               wchar_t* pwszBuffer, uint32_t uiCapacity, uint32_t* puiLength);
/* Two-call read in bytes. */
KORA_MSG_API KORA_STATUS KORA_Msg_GetBinaryAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                              void* pBuffer, uint32_t uiCapacity, uint32_t* puiLength);

/* A new reference to the nested node stored at uiIndex under uiName (not a
 * copy: changes through it are seen by the parent). *phNested is
 * overwritten. */
KORA_MSG_API KORA_STATUS KORA_Msg_GetDataAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                            KORA_DATA_HANDLE* phNested);

/* A copy of the nested node stored at uiIndex under uiName. When *phNested
 * is empty (zero-filled) it receives a new node holding the copy. When it is
 * a live handle, its node's name ID and values are replaced by the copy's, so
 * every handle sharing that node sees them; no reference changes hands. Any
 * other content of *phNested is an error of the caller's. */
KORA_MSG_API KORA_STATUS KORA_Msg_ReadDataAt(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t uiIndex,
                                             KORA_DATA_HANDLE* phNested);

/* The node's name ID. */
KORA_MSG_API KORA_STATUS KORA_Msg_GetNameID(KORA_DATA_HANDLE hData, uint32_t* puiNameID);

/* How many values (of any type) the node holds under uiName; 0 when none. */
KORA_MSG_API KORA_STATUS KORA_Msg_GetSizeOf(KORA_DATA_HANDLE hData, uint32_t uiName, uint32_t* puiCount);

/* The tree under hData as bytes (two-call read in bytes; format in
 * KoraMsg/src/MsgWire.h). */
KORA_MSG_API KORA_STATUS KORA_Msg_Serialize(KORA_DATA_HANDLE hData, void* pBuffer, uint32_t uiCapacity,
                                            uint32_t* puiLength);

/* A new tree from bytes made by KORA_Msg_Serialize; *phData receives the
 * reference to its root. Bytes from another process are checked throughout:
 * anything malformed gives KORA_MSG_E_MALFORMED (or KORA_MSG_E_LIMIT), never
 * a partial tree. */
KORA_MSG_API KORA_STATUS KORA_Msg_Deserialize(const void* pBytes, uint32_t uiLength, KORA_DATA_HANDLE* phData);

/* KORA_Msg_Deserialize with at most uiMaxValues values in the whole tree
 * (at most KORA_MSG_MAX_VALUES whatever is asked): bytes announcing more
 * give KORA_MSG_E_LIMIT, found before those values are read. For readers
 * that must bound what one message costs them. */
KORA_MSG_API KORA_STATUS KORA_Msg_DeserializeLimited(const void* pBytes, uint32_t uiLength, uint32_t uiMaxValues,
                                                     KORA_DATA_HANDLE* phData);

#ifdef __cplusplus
}
#endif

#endif /* KORA_MSG_H */
