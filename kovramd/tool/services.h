// Platform services of the library: a small random generator for handles, file input and output with
// a byte lock, the file version, the temporary folder and the log folder inside it, the failure
// reports, the system, host-process and session facts, the install folder of the client suite and the
// loader of outside modules.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kovra/win32.h"
#include "platform/crash.h"

// ---- random ---------------------------------------------------------------------------------
// 15-bit pseudo-random value; the same sequence in every process (38, 7719, 21238, ...).
int toolRandom();

// ---- files ----------------------------------------------------------------------------------
void fileClose(HANDLE h);
// Sets the file pointer from the file's start; 0 or the system error.
DWORD fileSeek(HANDLE h, int32_t offset);
// The number of bytes moved, or -1.
int32_t fileRead(HANDLE h, void* buffer, int32_t n);
int32_t fileWrite(HANDLE h, const void* buffer, int32_t n);
// The size (32-bit), or -1.
int32_t fileSize(HANDLE h);
// Sets the end of file at the file pointer; 0 or the system error.
DWORD fileTruncate(HANDLE h);
// Deletes a file named in UTF-8: 0, the system error, or 8 when the name cannot be converted.
DWORD fileDelete(const char* name);
// Exclusive, waiting lock of byte 0 (one byte); release it. 0 or the system error.
DWORD fileLock(HANDLE h);
DWORD fileUnlock(HANDLE h);

// ---- version and folders --------------------------------------------------------------------
void toolGetModuleVersion(int* a, int* b, int* c, int* d);
// The temporary folder: machine value "TempDir" when absolute and shorter than 260 bytes, else
// /var/tmp; made when missing. Copied into a MAX_PATH buffer.
void toolGetTempDir(char buffer[MAX_PATH]);
// The temporary folder plus "Kovra.log", made when missing (a shared sticky folder); the path is left
// in the buffer. false when the folder cannot be made or used.
bool toolCreateLogFolder(char buffer[MAX_PATH]);
// The temporary folder plus "/" + `name` (nothing created); false when that does not fit MAX_PATH.
bool toolTempSubfolder(char buffer[MAX_PATH], const char* name);
// Security attributes for the folders the library makes. Access is settled by the sticky shared folder
// and private files, so the record carries no descriptor; the caller may still free it.
BOOL toolMakeSecurityAttributes(SECURITY_ATTRIBUTES* attributes);

// ---- failure reports ------------------------------------------------------------------------
// toolAssertFail is declared in tool.h (TOOL_ASSERT).
// The exception report for a guarded entry (the fault guard's filter); does not return. `info` is the
// platform's record of the fault (no signal for a caught C++ exception); may be null.
[[noreturn]] void toolExceptionFilter(const win::FaultInfo* info, const char* entryName);
// Installs toolExceptionFilter as the fault guard's filter and the fault handlers (process attach);
// restores the previous handlers (full process detach).
void toolInstallFaultHandling();
void toolRestoreFaultHandling();
// Whether a message box may be shown.
bool toolIsInteractive();

// ---- system and session facts ---------------------------------------------------------------
int toolIsWin64();
DWORD toolRegViewFlag();
bool toolIsVistaOrLater();
bool toolIsWin7OrLater();
DWORD toolSessionId();
bool toolIsRemoteSession();
// Copies one session-information value of the current session (WTSClientName, WTSClientProtocolType)
// into output (capacity bytes): 0; 122 when the value does not fit (nothing copied); 87 for an unknown
// class or a null output.
DWORD WTS_QuerySessionInformationA(HANDLE server, int32_t infoClass, void* output, DWORD capacity);

// ---- install folder and outside modules -----------------------------------------------------
// Capacity of an install-folder buffer.
enum : size_t { TOOL_INSTALL_PATH_CAPACITY = MAX_PATH };
// The install folder of the client suite: machine value "Path" under SOFTWARE\ORVANTA\AUTHENTICATION
// plus "/Nexo/x64". 0, or the system error; a relative path, or one that with the two folders does not
// fit in MAX_PATH bytes, is ERROR_INVALID_DATA (not installed). Logs its failures.
DWORD getNexoInstallPath(char path[TOOL_INSTALL_PATH_CAPACITY]);
// The same without logging, for the logging library's binder.
DWORD getNexoInstallPathQuiet(char path[TOOL_INSTALL_PATH_CAPACITY]);
// Loads an outside module by its file name (no folder part) from this library's own folder, then from
// the install folder; absolute paths only. When requiredExport is given, a module without it is freed,
// the last error is set to 127 and the next place is tried. Null with the last error when none loads.
HMODULE toolLoadOutsideModuleQuiet(const char* fileName, const char* requiredExport);
// The same, logging each failed place.
HMODULE toolLoadOutsideModule(const char* fileName);
HMODULE toolLoadOutsideModuleChecked(const char* fileName, const char* requiredExport);
// The token-simulator plug-in (libNexoTokenSimulatorMD.so, kept only with "NEXO_VERSION_9_0").
HMODULE toolLoadTokenSimulator();
#define TOOL_TOKEN_SIMULATOR_FILE "libNexoTokenSimulatorMD.so"
#define TOOL_PERF_COUNTER_FILE "libNexoPerfCounter.so"
#define TOOL_TOKEN_SIMULATOR_EXPORT "NEXO_VERSION_9_0"
// Puts an existing folder (canonicalised) at the front of PATH unless it is already in it.
void toolAddToPath(const char* folder);
