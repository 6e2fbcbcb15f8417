// Headers most of this directory's tests include, precompiled once for the
// test binary (VELTRIX_TEST_PCH); each test still includes what it uses.
#include <gtest/gtest.h>

#include <chainparams.h>
#include <rpc/server.h>
#include <script/signingprovider.h>
#include <util/translation.h>

#include "../lib/signing.h"
#include "fixture.h"
