#pragma once
// The objects the facade keeps under handles (declared with the file
// systems they browse).

#include "lampwick/ApiFileSystem.h"
