/* KoraJson.h: the JSON handle library (KoraJson.dll).
 *
 * A JSON handle names one value inside a tree of JSON values. Every broker
 * message and mail payload is built and read through these functions.
 *
 * Handles. KORA_JSON_HANDLE is a 24-byte value passed by value, by address
 * where a function fills it. There are two kinds:
 *  - owned handles, made by KORA_PA_JsonValue_CreateJsonHandle (a new tree
 *    holding null) or KORA_PA_JsonValue_ShareJsonHandle (one more owner of
 *    an existing tree, naming the same value). Before either call the caller
 *    zero-fills the handle and sets uiVersion to 1. Each owned handle is
 *    released once with KORA_PA_JsonValue_DestroyJsonHandle; the tree goes
 *    with its last owner.
 *  - borrowed handles, filled by GetAtKey and GetAtIndex: a member or
 *    element inside the tree. They need no release and stay valid while the
 *    tree has an owner, also when members are added beside them. When a value
 *    is replaced (Reader, Put*), handles to what it held before still read
 *    the old contents (memory-safe, but detached from the tree).
 * Memory of replaced values returns when the tree goes.
 *
 * Results are signed 32-bit: negative means failure. On failure an output
 * keeps what the caller put there, except the lengths of the two-call fetch.
 *
 * Values: null, boolean, integer, number, string, array, object. Integers
 * (written by Put*, or read from text without fraction or exponent) are kept
 * exactly from -2^63 to 2^64-1; GetInt, GetUInt read them when they fit
 * the type, whatever Put wrote them (a value put by PutUInt64 reads back
 * through GetInt). Other numbers (fraction, exponent, or an integer beyond
 * 64 bits) are kept as their text and written back unchanged; the integer
 * reads refuse them. The reader refuses numbers it cannot bring into double
 * range (more than about 309 integer digits, or an exponent above 308 after
 * the digits are counted, e.g. 1e400), as a parse error. No read converts
 * between kinds (GetBool of 1 fails, GetInt of true fails).
 *
 * Text is UTF-16 (wchar_t is 16-bit on Windows). Strings keep any code units
 * they are given; surrogate pairs are kept intact. The reader refuses text
 * that is not well-formed UTF-16 or JSON (RFC 8259): unpaired surrogates,
 * raw or escaped, control characters in strings, trailing text, a NUL unit.
 * Objects keep their members in the order they were read or added; a key read
 * twice keeps both members (lookups find the first).
 *
 * Writers. StyleWriter indents by three spaces, one member or element per
 * line, "key" : value; FastWriter writes the compact form. Neither adds a
 * final newline. Strings are escaped as JSON requires (", \, and control
 * characters); other characters are written as they are, except an unpaired
 * surrogate, written as U+FFFD so that the text always reads back.
 *
 * Two-call text fetch (StyleWriter, FastWriter, GetString): length must not
 * be NULL. With a NULL buffer the call sets *length to the character count
 * without terminator and succeeds. With a buffer, *length is its capacity in
 * characters: when count+1 fits, the text and a terminator are copied and
 * *length is set to count; otherwise nothing is written past the buffer (a
 * buffer of at least one character receives an empty string), *length is set
 * to count and the result is KORA_JSON_E_BUFFER_TOO_SMALL. A failure for
 * another reason sets *length to 0 (and empties a given buffer).
 *
 * Limits. The reader and the writers keep the same ones, so any text a
 * writer gives out reads back (KORA_JSON_E_LIMIT beyond each):
 *  - a text: at most KORA_JSON_MAX_TEXT characters, read or written;
 *  - nesting: at most KORA_JSON_MAX_DEPTH levels of arrays and objects, read
 *    or written. Values built by calls may nest deeper (nothing in the library
 *    recurses) and are copied by PutJsonHandle, but the writers refuse them;
 *  - a string or a key: at most KORA_JSON_MAX_STRING characters, from
 *    PutString, GetAtKey or the reader.
 * A written string takes up to six characters per unit (a control character
 * as \u001f), so a value within these limits may still be too long to write:
 * the writers then refuse it. A tree holds at most KORA_JSON_MAX_TREE_BYTES
 * of memory (KORA_JSON_E_OUT_OF_MEMORY beyond).
 *
 * Threads: owners are counted atomically, so Share and Destroy of handles
 * on one tree may run on any threads. Every other call on a tree (through any
 * of its handles; GetAtKey, GetAtIndex and the writers count too, as they
 * may change it) must not overlap another call on the same tree: callers that
 * share a tree across threads lock around their use of it. Different trees
 * are independent.
 */
#ifndef KORA_JSON_H
#define KORA_JSON_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KORA_JSON_RESULT;

#define KORA_JSON_S_OK                ((KORA_JSON_RESULT)0x20FF0000) /* done */
#define KORA_JSON_E_FAIL              ((KORA_JSON_RESULT)0xE0FF0001) /* unexpected internal failure */
#define KORA_JSON_E_INVALID_ARG       ((KORA_JSON_RESULT)0xE0FF0007) /* NULL pointer, bad or stale handle, borrowed handle destroyed */
#define KORA_JSON_E_OUT_OF_MEMORY     ((KORA_JSON_RESULT)0xE0190016) /* an allocation failed, or the tree's limit */
#define KORA_JSON_E_PARSE             ((KORA_JSON_RESULT)0xE01A0001) /* the text is not JSON */
#define KORA_JSON_E_TYPE_MISMATCH     ((KORA_JSON_RESULT)0xE01A0002) /* the value has another kind, or does not fit */
#define KORA_JSON_E_OUT_OF_RANGE      ((KORA_JSON_RESULT)0xE01A0003) /* index past the end of the array */
#define KORA_JSON_E_BUFFER_TOO_SMALL  ((KORA_JSON_RESULT)0xE01A0004) /* *length set to the count */
#define KORA_JSON_E_LIMIT             ((KORA_JSON_RESULT)0xE01A0005) /* too deep or too long */

#define KORA_JSON_MAX_DEPTH       512u
#define KORA_JSON_MAX_STRING      (16u * 1024u * 1024u)
#define KORA_JSON_MAX_TEXT        (64u * 1024u * 1024u)
#define KORA_JSON_MAX_TREE_BYTES  (1024u * 1024u * 1024u)

/* uiVersion is the caller's (1 before Create and Share); the rest is the
 * library's. A handle names its tree by an id that is never given to another
 * tree, not by its address: a handle kept after its tree went (a copy of a
 * destroyed owner, a member of a destroyed tree) is refused with
 * KORA_JSON_E_INVALID_ARG by every function, also when a new tree now lies
 * where the old one was. */
typedef struct KORA_JSON_HANDLE {
  uint32_t uiVersion;
  uint32_t uiFlags;  /* owned or borrowed */
  uint64_t ullTree;  /* the tree's id; 0 in a zero-filled handle */
  void* pValue;      /* the value inside the tree */
} KORA_JSON_HANDLE;

#define KORA_JSON_HANDLE_VERSION 1u

#if defined(__cplusplus)
static_assert(sizeof(void*) != 8 || sizeof(KORA_JSON_HANDLE) == 24, "the JSON handle is 24 bytes");
#endif

#if defined(_WIN32) && !defined(KORA_JSON_BUILDING)
#define KORA_JSON_API __declspec(dllimport)
#else
#define KORA_JSON_API
#endif

/* A new tree holding null; *phJson (uiVersion 1) becomes its owner. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_CreateJsonHandle(KORA_JSON_HANDLE* phJson);

/* Releases an owned handle and zero-fills it. Borrowed handles are refused
 * (KORA_JSON_E_INVALID_ARG) and left alone. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_DestroyJsonHandle(KORA_JSON_HANDLE* phJson);

/* *phJson (uiVersion 1) becomes one more owner of hSource's tree, naming the
 * same value as hSource (owned or borrowed). */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_ShareJsonHandle(KORA_JSON_HANDLE hSource, KORA_JSON_HANDLE* phJson);

/* Replaces the value by the parsed NUL-terminated text ("[]" gives an empty
 * array). When the text does not parse, the value becomes null and the
 * result is KORA_JSON_E_PARSE or KORA_JSON_E_LIMIT. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_Reader(KORA_JSON_HANDLE hJson, const wchar_t* pwszText);

/* The value as indented or compact text; two-call fetch (see above). */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_StyleWriter(KORA_JSON_HANDLE hJson, wchar_t* pwszBuffer,
                                                             uint32_t* puiLength);
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_FastWriter(KORA_JSON_HANDLE hJson, wchar_t* pwszBuffer,
                                                            uint32_t* puiLength);

/* *phOut borrows the member named pwszKey. A missing member is added (null,
 * at the end); a null value first becomes an empty object. Other kinds give
 * KORA_JSON_E_TYPE_MISMATCH. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_GetAtKey(KORA_JSON_HANDLE hJson, KORA_JSON_HANDLE* phOut,
                                                          const wchar_t* pwszKey);

/* *phOut borrows element uiIndex. Index n of an n-element array appends a
 * null element; a null value first becomes an empty array. A larger index
 * gives KORA_JSON_E_OUT_OF_RANGE, other kinds KORA_JSON_E_TYPE_MISMATCH. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_GetAtIndex(KORA_JSON_HANDLE hJson, KORA_JSON_HANDLE* phOut,
                                                            uint32_t uiIndex);

/* 1 when the value is an object with a member named pwszKey, else 0 (also
 * for a bad handle or key). Adds nothing. */
KORA_JSON_API int KORA_PA_JsonValue_isMember(KORA_JSON_HANDLE hJson, const wchar_t* pwszKey);

/* Scalar reads; see "Values" above. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_GetInt(KORA_JSON_HANDLE hJson, int32_t* piValue);
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_GetUInt(KORA_JSON_HANDLE hJson, uint32_t* puiValue);
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_GetBool(KORA_JSON_HANDLE hJson, bool* pbValue);

/* A string value's text; two-call fetch. Other kinds give
 * KORA_JSON_E_TYPE_MISMATCH. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_GetString(KORA_JSON_HANDLE hJson, wchar_t* pwszBuffer,
                                                           uint32_t* puiLength);

/* Replace the value. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_PutInt(KORA_JSON_HANDLE hJson, int32_t iValue);
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_PutUInt(KORA_JSON_HANDLE hJson, uint32_t uiValue);
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_PutUInt64(KORA_JSON_HANDLE hJson, uint64_t ullValue);
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_PutBool(KORA_JSON_HANDLE hJson, bool bValue);
/* NUL-terminated. */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_PutString(KORA_JSON_HANDLE hJson, const wchar_t* pwszValue);

/* Replaces the value by a deep copy of hSource's value (from any tree, also
 * from inside the same value). */
KORA_JSON_API KORA_JSON_RESULT KORA_PA_JsonValue_PutJsonHandle(KORA_JSON_HANDLE hJson, KORA_JSON_HANDLE hSource);

#ifdef __cplusplus
}
#endif

#endif /* KORA_JSON_H */
