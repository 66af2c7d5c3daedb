#pragma once
// The version resource of a program file, read as Windows reads it: the
// first RT_VERSION resource of a PE image (PE32 or PE32+), its
// VS_VERSIONINFO block, and the VS_FIXEDFILEINFO at the block's root.

#include <cstdint>

#include "win/FileApi.h"

namespace win {

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The block's size; 0 with GetLastError ERROR_RESOURCE_TYPE_NOT_FOUND for a
// file without one (ERROR_BAD_EXE_FORMAT for one that is no PE image,
// ERROR_FILE_NOT_FOUND for a missing one, ERROR_INVALID_DATA for a block
// whose stated length passes the resource's end). handle is set to 0.
DWORD GetFileVersionInfoSizeW(const char16_t* fileName, DWORD* handle);
// Copies up to len bytes of the block into data.
BOOL GetFileVersionInfoW(const char16_t* fileName, DWORD handle, DWORD len, void* data);
// Only the root ("\\"): a pointer into block at its VS_FIXEDFILEINFO and its
// length; FALSE when the block holds none.
BOOL VerQueryValueW(const void* block, const char16_t* subBlock, void** buffer, unsigned* len);

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

}  // namespace win
