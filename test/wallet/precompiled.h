// Headers most of this directory's tests include, precompiled once for the
// test binary (VELTRIX_TEST_PCH); each test still includes what it uses.
#include <gtest/gtest.h>

#include <chainparams.h>
#include <json/univalue.h>
#include <policy/feerate.h>
#include <wallet/scriptpubkeyman.h>

#include "../lib/hex.h"
#include "../lib/logcapture.h"
#include "../lib/signing.h"
#include "mockdb.h"
#include "sqlite_files.h"
