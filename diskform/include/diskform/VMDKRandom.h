#pragma once
// Random numbers for content IDs, from one process-wide generator whose lock
// is held for each single draw.

#include <cstdint>

namespace diskform {

uint32_t vmdkRandom32();

}  // namespace diskform
