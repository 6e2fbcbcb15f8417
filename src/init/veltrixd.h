// The daemon's entry steps that main runs in order: option registration and
// parsing, the -help and -version text, and the start-up steps up to
// AppInitMain. On the "init" thread only.
#ifndef VELTRIX_INIT_VELTRIXD_H
#define VELTRIX_INIT_VELTRIXD_H

#include <string>

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

// Registers the option table, parses argv, reads the configuration and
// refuses a loose token. False after one init error.
bool ParseArgs(node::NodeContext& node, int argc, char* argv[]);
// The version line, then the licence (with -version) or the usage preamble
// and the option help. exe_name may be null.
std::string DaemonInfoText(const ArgsManager& args, const char* exe_name);
// Logging, parameter interaction, basic set-up, option checks, the kernel
// and signing contexts, sanity checks, the refusal of -daemon, the directory
// locks, the interfaces and AppInitMain. False after one init error or an
// exception, which is reported and not rethrown.
bool AppInit(node::NodeContext& node);

#endif // VELTRIX_INIT_VELTRIXD_H
