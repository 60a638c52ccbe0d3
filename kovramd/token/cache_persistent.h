// Persistent cache files: one file per token in the folder "Kovra.cache" of the temporary folder.
//
// Layout: the version word 0x2DF4A581 (little-endian) at 0, the 20-byte MAC of the record area at 4, the
// record area from 24 to the end. The files are private (0600, one link, owned by the effective uid); a
// file that fails those checks is never read or written.
#pragma once
#include <cstdint>

#include "kovra/win32.h"

#define CACHE_FOLDER_NAME "Kovra.cache"
#define CACHE_FILE_SUFFIX ".cache"

enum : uint32_t { CACHE_FILE_VERSION = 0x2DF4A581u };
enum : int32_t { CACHE_FILE_MAC_OFFSET = 4, CACHE_FILE_MAC_SIZE = 20, CACHE_FILE_DATA_OFFSET = 24 };

// The cache folder's path (the temporary folder plus "Kovra.cache") in a MAX_PATH buffer; false when it
// does not fit.
bool cachePersistentFolder(char path[MAX_PATH]);
// Make the cache folder (a shared sticky folder) when it is missing; an existing one is kept as it is.
// 0, or RC_IO when it cannot be made or is not a real folder.
int32_t cachePersistentCreateFolder();

// The file name of a token's cache: the 16-byte serial without its trailing bytes of signed value at
// most 0x20, then ".cache". false (no file for this token) when an inner byte is outside 0x21-0x7E or is
// a "/".
bool cacheSerialToName(const uint8_t sn[16], char name[MAX_PATH]);
// The whole path of a token's cache file; false when there is no name or the path exceeds 259 bytes.
bool cachePersistentGetPath(const uint8_t sn[16], char path[MAX_PATH]);

// Opens a token's cache file, locked (byte 0, exclusive, waiting) until cachePersistentClose. For
// writing a missing file is created (0600) and given the version word; an existing file must start with
// the version word. Null when there is no usable file.
HANDLE cachePersistentOpen(const uint8_t sn[16], bool forWriting);
void cachePersistentClose(HANDLE file);

// Deletes a token's cache file when it is our own regular file; the outcome is ignored.
void cachePersistentClear(const uint8_t sn[16]);

// The record area's size (the file size less 24): 0 or RC_IO.
int32_t cachePersistentGetDataSize(HANDLE file, int32_t* size);
int32_t cachePersistentReadMac(HANDLE file, uint8_t mac[20]);
int32_t cachePersistentReadData(HANDLE file, uint8_t* buffer, int32_t size);
int32_t cachePersistentWriteMac(HANDLE file, const uint8_t mac[20]);
// Writes the record area at 24 and cuts the file after it.
int32_t cachePersistentWriteData(HANDLE file, const uint8_t* data, int32_t size);
