#include <interfaces/init.h>

#include <memory>

namespace interfaces {

// The wallet tool serves nothing across subsystems: a plain init object.
std::unique_ptr<Init> MakeWalletToolInit(int, char*[], int&) { return std::make_unique<Init>(); }

} // namespace interfaces
