// Test-only: the hex text of an object's serialization, for comparing byte
// layouts with published or hand-checked examples.
#ifndef VELTRIX_TEST_LIB_SERHEX_H
#define VELTRIX_TEST_LIB_SERHEX_H

#include <streams.h>

#include <lib/hex.h>

#include <string>

namespace testlib {

template <typename T>
std::string SerHex(const T& obj)
{
    DataStream ds;
    ds << obj;
    return ToHex(ds);
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_SERHEX_H
