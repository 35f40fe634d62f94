// The program that owns the test programs' precompiled headers (tests/CMakeLists.txt).
// It is built like a test program, so that the headers are compiled with the same flags.
#include <gtest/gtest.h>

TEST(PrecompiledHeaders, Build) { SUCCEED(); }
