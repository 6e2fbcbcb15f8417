// Command groups whose commands are not built yet append nothing; each
// group's own source replaces its line here when it lands.
#include <rpc/register.h>

#include <rpc/mining.h>
#include <rpc/server.h>

// Only the block template command so far.
void RegisterMiningRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"mining", &getblocktemplate},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
void RegisterNodeRPCCommands(CRPCTable&) {}
void RegisterNetRPCCommands(CRPCTable&) {}
