// Headers most fuzz targets include, precompiled once for all of them under
// clang (VELTRIX_TEST_PCH); each target still includes what it uses.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <chainparams.h>
#include <common/args.h>
#include <json/univalue.h>
#include <key.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs.h>
