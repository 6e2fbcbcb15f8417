/*
 * Overwrites the caller's force_compact only when the flag is given, false included.
 */
#include <node/database_args.h>

#include <common/args.h>
#include <dbwrapper.h>

namespace node {
void ApplyDatabaseArgs(const ArgsManager& args, DBUserOptions& options)
{
    if (auto value = args.GetBoolArg("-forcecompactdb")) options.force_compact = *value;
}
} // namespace node
