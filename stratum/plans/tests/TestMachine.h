#pragma once
// The shared test machine, under the name these tests use.

#include "strxtest/TestMachine.h"

namespace strxtest::plans {
using strxtest::CTestMachine;
}  // namespace strxtest::plans
