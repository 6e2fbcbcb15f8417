// Headers most of this directory's tests include, precompiled once for the
// test binary (VELTRIX_TEST_PCH); each test still includes what it uses.
#include <gtest/gtest.h>

#include <crypto/hex_base.h>
#include <script/sign.h>
#include <util/strencodings.h>

#include "fixture.h"
#include "../lib/hex.h"
