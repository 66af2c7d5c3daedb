#pragma once
// What the image backup reads and writes of a chest folder. Image backup is
// not in this build yet; a chest refuses to make one.

#include "basq/Base.h"

namespace strx {

class CImageBackupAccessor : public basq::CBase {};

}  // namespace strx
