#pragma once
// A plan as one XML document (root "backup-plan" or "image-backup-plan"),
// in UTF-8 text: as a string, in a stream and in a local file. Every other
// place a plan is kept goes through these.
//
// warn asks the plan reader to log a warning for each virtual file it drops
// from the smart rule infos. Text that is no XML document, or one past the
// XML loader's bounds of depth and nodes, is CSerializeError loading
// "backupplan" caused by a basq::CParseError that says why; the plan
// reader's errors pass through.

#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanInterfaces.h"

namespace strx {

// A plan's document is a few KiB; this bounds it where it is written and
// wherever it is read, as the API bounds a request's body. Beyond it a
// document is refused unread (basq::CFileCorruptedError), and no plan is
// saved whose document would not be read back.
inline constexpr int64_t kMaxPlanDocumentBytes = int64_t(16) << 20;
// A storage's plan file: the document and its envelope (header, session
// key and the cipher's padding around a document of the largest size).
inline constexpr int64_t kMaxPlanFileBytes = kMaxPlanDocumentBytes + 64 * 1024;

// The warn and mustExist flags of the plan loaders, named at calls.
inline constexpr bool kWarnOnLoad = true;
inline constexpr bool kNoLoadWarnings = false;
inline constexpr bool kPlanMustExist = true;
inline constexpr bool kPlanMayBeMissing = false;

// The document with an indentation step of 2; CSerializeError storing
// "backupplan" when it cannot be saved, basq::CInvalidArgError when it
// would exceed kMaxPlanDocumentBytes.
basq::String saveBackupPlanToXMLString(const IBackupPlanBase* plan);
basq::P<IBackupPlanBase> loadBackupPlanFromXMLString(const basq::String& text, bool warn);

void saveBackupPlanToStream(basq::IOutStream& out, const IBackupPlanBase* plan);
// Reads the stream from its position to its end.
basq::P<IBackupPlanBase> loadBackupPlanFromStream(basq::IInStream& in, bool warn);

// Replaces the file as a whole: a reader, or a crash at any moment, sees
// the old plan or the new one, never a part.
void saveBackupPlanToFileSystem(const basq::String& path, const IBackupPlanBase* plan);
// Null for a missing file unless mustExist; then the not-found error.
basq::P<IBackupPlanBase> loadBackupPlanFromFileSystem(const basq::String& path, bool warn, bool mustExist);

// "__plan__" in an image backup folder, replaced whole.
void saveBackupPlanToImageBackupFolder(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                       const CImageBackupPlan* plan);
// Null without "__plan__" unless mustExist; a file plan there is a
// CCastError.
basq::P<CImageBackupPlan> loadBackupPlanFromImageBackupFolder(basq::IFileSystem* fileSystem,
                                                              const basq::CURI& folder, bool warn, bool mustExist);

}  // namespace strx
