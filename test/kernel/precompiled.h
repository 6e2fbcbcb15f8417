// Headers most of this directory's tests include, precompiled once for the
// test binary (VELTRIX_TEST_PCH); each test still includes what it uses.
#include <gtest/gtest.h>

#include <consensus/merkle.h>
#include <pubkey.h>
#include <validation.h>

#include "storage_fixture.h"
#include "../lib/logcapture.h"
#include "../lib/tempdir.h"
