// The outputs one transaction spent, one Coin per input in input order: what
// disconnecting a block restores, and what transaction JSON reads the fee
// and the spent outputs from.
#ifndef VELTRIX_UNDO_H
#define VELTRIX_UNDO_H

#include <coins.h>

#include <vector>

class CTxUndo
{
public:
    std::vector<Coin> vprevout;
};

#endif // VELTRIX_UNDO_H
