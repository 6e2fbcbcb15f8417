// Headers most of this directory's tests include, precompiled once for the
// test binary (VELTRIX_TEST_PCH); each test still includes what it uses.
#include <gtest/gtest.h>

#include <common/args.h>
#include <net.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/txorphanage.h>
#include <node/warnings.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <txmempool.h>
#include <validationinterface.h>

#include "../kernel/chain_fixture.h"
