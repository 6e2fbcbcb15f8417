// Headers most of this directory's tests include, precompiled once for the
// test binary (VELTRIX_TEST_PCH); each test still includes what it uses.
#include <gtest/gtest.h>

#include <addrdb.h>
#include <common/args.h>
#include <net.h>

#include "../lib/tempdir.h"
#include "net_test_util.h"
