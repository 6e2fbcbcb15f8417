// The smallest interface: echo() returns its argument. Used to check that a
// call through the init interface reaches the other side and comes back.
#ifndef VELTRIX_INTERFACES_ECHO_H
#define VELTRIX_INTERFACES_ECHO_H

#include <memory>
#include <string>

namespace interfaces {

class Echo
{
public:
    virtual ~Echo() = default;

    // A byte-for-byte copy of `echo`.
    virtual std::string echo(const std::string& echo) = 0;
};

std::unique_ptr<Echo> MakeEcho();

} // namespace interfaces

#endif // VELTRIX_INTERFACES_ECHO_H
