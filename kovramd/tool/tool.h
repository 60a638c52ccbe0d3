// Runtime core: allocator that wipes on free, circular lists, string-keyed hash table, named-handle
// registry, library-wide lock, per-thread record, result-code maps, card paths, text, time and
// big-endian routines, and the sub-allocator of the page-locked pool.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "kovra/win32.h"
#include "tool/rc.h"

// ---- library entry ----------------------------------------------------------------------------
extern "C" BOOL DllMain(HMODULE module, DWORD reason, void* reserved);
void toolPinModule();
HMODULE toolModuleHandle();
// Read by the PC/SC slot driver: set once process detach has begun.
bool toolProcessDetaching();
// Set from load until the end of process attach.
bool toolNotYetAttached();
// Setters used by DllMain.
void toolSetModuleHandle(HMODULE module);
void toolSetProcessDetaching();
void toolSetNotYetAttached(bool on);
bool toolCancelAtDetach();
void toolSetCancelAtDetach(bool on);

// ---- allocator ------------------------------------------------------------------------------
void* toolAlloc(int len);
void toolFree(void* block);
extern "C" void* kvAllocateMemory(int len);
extern "C" void kvFreeMemory(void* block);

// ---- lists ----------------------------------------------------------------------------------
struct ToolListNode {
  ToolListNode* next;
  ToolListNode* prev;
};
struct ToolValueNode {
  ToolListNode link;
  void* value;
};
void listInit(ToolListNode* list);
void listInsertAfter(ToolListNode* after, ToolListNode* node);
void listInsertBefore(ToolListNode* node, ToolListNode* before);
void listRemove(ToolListNode* node);
ToolListNode* listPopFirst(ToolListNode* list);
void listFreeAll(ToolListNode* list);
int listCount(const ToolListNode* list);
int32_t listInsertValueAfter(ToolListNode* after, void* value);
int32_t listInsertValueBefore(void* value, ToolListNode* before);

// ---- hash table -----------------------------------------------------------------------------
enum : int32_t { HST_EMPTY = 0, HST_USED = 1, HST_DELETED = 2 };
struct ToolHashItem {
  int32_t state;
  int32_t hash;
  char* key;
  void* value;
};
struct ToolHashTable {
  ToolHashItem* items;
  int32_t power;
  int32_t count;
};
extern const int32_t htPrimes[23];
void* htGet(const ToolHashTable* table, const char* key);
int32_t htPut(ToolHashTable* table, const char* key, void* value);
void htRemove(ToolHashTable* table, const char* key);
ToolHashItem* htNext(const ToolHashTable* table, const ToolHashItem* item);
void htFree(ToolHashTable* table);

// ---- named-handle registry ------------------------------------------------------------------
void handleRegistryInit();
void handleRegistryFinal();
int32_t handleRegister(const char* category, uint32_t handle, void* object);
void handleUnregister(const char* category, uint32_t handle);
void* handleLookup(const char* category, uint32_t handle);
uint32_t handleNew();

// ---- locks ----------------------------------------------------------------------------------
void globalLockInit();
void globalLockFinal();
void globalLock();
void globalUnlock();

// ---- thread record and errors ---------------------------------------------------------------
struct ThreadRecord {
  uint32_t threadId;
  ToolHashTable* overrides;
  void* waitLink;
  int32_t lastStatus;       // kind 0
  int32_t lastSystemError;  // kind 1
  int32_t lastStatusWord;   // kind 2
  int32_t pinQualityFlags;  // kind 3
};
enum : int32_t { ERR_KIND_STATUS = 0, ERR_KIND_SYSTEM = 1, ERR_KIND_STATUS_WORD = 2, ERR_KIND_PIN_QUALITY = 3 };
// An object-layer wait record begins with its back link to the waiting thread's record.
struct ToolWaitRecord {
  ThreadRecord* thread;
};
// Threads linked to a wait record (decremented when a linked thread detaches).
extern std::atomic<int32_t> toolWaiterCount;
// The thread-local slot and its destructor (process attach / full process detach).
int32_t threadKeyInit();
void threadKeyFinal();
// Thread detach of the calling thread: release its record, if any.
void threadDetach();
// Detach a record from its wait record, free its override table and the record itself.
void threadRecordRelease(ThreadRecord* record);
ThreadRecord* pkcsThreadData();
// The calling thread's record when it has one; never creates it.
ThreadRecord* pkcsThreadDataPeek();
ThreadRecord* threadSetLastError(int32_t kind, int32_t value);
ThreadRecord* threadSetStatus(int32_t value);
ThreadRecord* threadSetPinQuality(int32_t flags);
int32_t mapWin32Error(int32_t code);
int32_t mapSCardError(int32_t code);
int32_t toolMapWin32Error(int32_t code);
int32_t toolMapScardError(int32_t code);

// ---- card paths -----------------------------------------------------------------------------
#define SCARD_MAXPATH 16
struct CardPath {
  uint16_t items[SCARD_MAXPATH];
  int32_t length;  // 0..16; -1 means "nothing selected" and counts as empty
  char text[80];
};
void cardPathSet(CardPath* path, uint16_t id1, uint16_t id2, uint16_t id3, uint16_t id4);
void cardPathAppend(CardPath* path, uint16_t id);
uint16_t cardPathPop(CardPath* path);
uint16_t cardPathCurrent(const CardPath* path);
bool cardPathEquals(const CardPath* a, const CardPath* b);
void cardPathCopy(CardPath* dst, const CardPath* src);
const char* sc_getPathStr(CardPath* path);

// ---- text, bytes and time -------------------------------------------------------------------
int toolFormat(char* out, int capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
int toolStrnlen(const char* buf, int max);
int toolMemicmp(const void* a, const void* b, int n);
void toolReverseBytes(void* buf, int len);
int toolUtf8ToWide(WCHAR* out, int capacity, const char* text, int len);
WCHAR* toolUtf8ToWideAlloc(const char* text);
int toolWideToAnsi(char out[256], const WCHAR* text);
// Conversion codes: high byte target, low byte source; 1 UTF-8, 2 UTF-16, 3 ANSI (UTF-8 here).
enum : int32_t { CONV_UTF8_TO_UTF16 = 0x201, CONV_UTF16_TO_ANSI = 0x302 };
int toolConvert(int32_t code, const void* in, int inBytes, void* out, int outCapacityBytes);
int toolUtf8Length(const char* buf, int len);
uint32_t toolUtf8CharAt(const char* buf, int n);
int64_t toolTickMs();
// Test hook: the source of toolTickMs (null: the monotonic clock).
void toolTestSetTickSource(int64_t (*source)());
int64_t toolTimeMs();
int64_t toolTimeSec();
// Days since 1970-01-01 UTC.
int32_t toolDayNumber();
// Test hook: the day toolDayNumber answers (a negative day restores the clock's).
void toolSetDayNumberForTest(int32_t day);
int64_t toolMakeTime(int year, int month, int day, int hour, int minute, int second);
int toolSplitTime(int64_t seconds, int* year, int* month, int* day, int* hour, int* minute, int* second);
void toolGetProcessName(char buffer[260]);
bool toolIsProcess(const char* name);
int toolIntByteLen(uint32_t value);
uint32_t toolBytesToInt(const uint8_t* bytes, int len);
void toolIntToBytes(uint8_t* buffer, int len, uint32_t value);
bool toolBigEndianEqual(const uint8_t* a, int alen, const uint8_t* b, int blen);

// ---- sub-allocator --------------------------------------------------------------------------
void poolInit(void* region, size_t size);
bool poolIsEmpty(const void* region, size_t size);
void* poolAlloc(void* region, size_t size, size_t n);
int poolFree(void* region, size_t size, void* block);

// ---- assertions -----------------------------------------------------------------------------
[[noreturn]] void toolAssertFail(const char* source, int line, const char* expression);
#define TOOL_ASSERT(source, expr) \
  do { \
    if (!(expr)) toolAssertFail(source, __LINE__, #expr); \
  } while (0)
