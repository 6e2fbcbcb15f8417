// MemoryCleanse zeroes memory that held secrets. It is an out-of-line routine
// whose stores survive optimisation even when the memory is freed right after.
#ifndef VELTRIX_SUPPORT_CLEANSE_H
#define VELTRIX_SUPPORT_CLEANSE_H

#include <cstddef>

void MemoryCleanse(void* ptr, size_t len);

#endif // VELTRIX_SUPPORT_CLEANSE_H
