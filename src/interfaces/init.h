// The init interface of a program: what its entry hands to the node
// start-up (and, for multi-process set-ups, how further interfaces are made).
// Filled in by the programs' own init sources; the node context only points
// to it.
#ifndef VELTRIX_INTERFACES_INIT_H
#define VELTRIX_INTERFACES_INIT_H

namespace interfaces {

class Init
{
public:
    virtual ~Init() = default;
};

} // namespace interfaces

#endif // VELTRIX_INTERFACES_INIT_H
