// Command groups whose commands are not built yet append nothing; each
// group's own source replaces its line here when it lands.
#include <rpc/register.h>
