#include <support/cleanse.h>

#include <cstring>

void MemoryCleanse(void* ptr, size_t len)
{
    if (len == 0) return;
    std::memset(ptr, 0, len);
    // The barrier takes the pointer and clobbers memory, so the compiler must
    // assume the zeros are read and cannot drop the memset as a dead store.
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}
