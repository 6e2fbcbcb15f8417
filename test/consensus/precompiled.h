// Headers most of this directory's tests include, precompiled once for the
// test binary (VELTRIX_TEST_PCH); each test still includes what it uses.
#include <gtest/gtest.h>

#include <primitives/block.h>
#include <streams.h>

#include "../lib/hex.h"
