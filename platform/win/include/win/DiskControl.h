#pragma once
// The disk and volume requests of Windows' DeviceIoControl, answered from
// the device table (devices.ini) and the bytes of the disk images or block
// devices it lists. Output buffers have the Windows layouts:
//   drive geometry  DISK_GEOMETRY_EX: Cylinders (int64 @0), MediaType (@8),
//                   TracksPerCylinder (@12), SectorsPerTrack (@16),
//                   BytesPerSector (@20), DiskSize (int64 @24); 32 bytes.
//   drive layout    DRIVE_LAYOUT_INFORMATION_EX: PartitionStyle (@0),
//                   PartitionCount (@4), Mbr.Signature or Gpt.DiskId (@8),
//                   then PARTITION_INFORMATION_EX entries of 144 bytes from
//                   @48 (style @0, StartingOffset @8, PartitionLength @16,
//                   PartitionNumber @24, then @32 the MBR part: type, boot
//                   indicator, recognized, hidden sectors @36; or the GPT
//                   part: type GUID, ID GUID @48, attributes @64, name @72).
//   volume extents  VOLUME_DISK_EXTENTS: NumberOfDiskExtents (@0), then
//                   DISK_EXTENT entries of 24 bytes from @8 (DiskNumber @0,
//                   StartingOffset @8, ExtentLength @16).
// An MBR disk reports its four slots, then four for each link sector of the
// extended partition (the logical partition, the link to the next sector,
// two empty slots), as Windows does. A volume of several stretches lists
// every one in its section as extent=DISK,OFFSET,LENGTH (repeatable), in
// order; disk=, offset= and length= then name the first, which holds the
// boot sector.

#include <cstdint>
#include <string>

namespace win {

constexpr uint32_t kIoctlDiskGetDriveGeometryEx = 0x700A0;
constexpr uint32_t kIoctlDiskGetDriveLayoutEx = 0x70050;
constexpr uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x560000;

// On a volume: the used-cluster bitmap (input: the 8-byte starting cluster;
// output VOLUME_BITMAP_BUFFER: StartingLcn @0, BitmapSize @8 in clusters
// from there to the end, the bits from @16, LSB first, set = in use; the
// start is rounded down to a multiple of 8; ERROR_MORE_DATA when the rest
// does not fit), and the bad-cluster list (input: the starting virtual
// cluster; output RETRIEVAL_POINTERS_BUFFER: ExtentCount @0, StartingVcn
// @8, then {NextVcn, Lcn} pairs of 16 bytes from @16). The bitmap is
// answered only for a volume whose file system cannot change under the
// reader: one not mounted, mounted read-only, or a snapshot; a live volume
// gets ERROR_INVALID_FUNCTION and is to be read whole. Bad clusters are
// known for no file system here: ERROR_INVALID_FUNCTION.
constexpr uint32_t kFsctlGetVolumeBitmap = 0x9006F;
constexpr uint32_t kFsctlGetRetrievalPointers = 0x90073;

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorReadFault = 30;
constexpr uint32_t kErrorHandleEOF = 38;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorMoreData = 234;

// devicePath: "\\.\PhysicalDriveN" or a volume name ("\\?\Volume{...}\").
// Returns kErrorSuccess with `returned` bytes filled, or a Windows error
// code. For kErrorMoreData the count at offset 0 is filled in.
uint32_t deviceIoControl(const std::string& devicePath, uint32_t code, void* out, uint32_t outSize,
                         uint32_t* returned);
// The same with an input buffer (the file-system requests above).
uint32_t deviceIoControl(const std::string& devicePath, uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize, uint32_t* returned);

}  // namespace win
