// Reads the database options of the command line (-forcecompactdb) into the
// options record that every LevelDB database of the node is opened with.
#ifndef VELTRIX_NODE_DATABASE_ARGS_H
#define VELTRIX_NODE_DATABASE_ARGS_H

class ArgsManager;
struct DBUserOptions;

namespace node {
// A given -forcecompactdb (negation included) sets force_compact; otherwise
// the field keeps its value.
void ApplyDatabaseArgs(const ArgsManager& args, DBUserOptions& options);
} // namespace node

#endif // VELTRIX_NODE_DATABASE_ARGS_H
