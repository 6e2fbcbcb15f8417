// The node's mining interface, through which mining commands and external
// miners build block templates and submit solutions. Owned by the node
// context.
#ifndef VELTRIX_INTERFACES_MINING_H
#define VELTRIX_INTERFACES_MINING_H

namespace interfaces {

class Mining
{
public:
    virtual ~Mining() = default;
};

} // namespace interfaces

#endif // VELTRIX_INTERFACES_MINING_H
