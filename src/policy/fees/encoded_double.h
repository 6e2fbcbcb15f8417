// Serialization of the fee estimates file's doubles: each as its IEEE 754
// bit pattern in a little-endian uint64, vectors with a CompactSize count
// (read in bounded allocation steps).
#ifndef VELTRIX_POLICY_FEES_ENCODED_DOUBLE_H
#define VELTRIX_POLICY_FEES_ENCODED_DOUBLE_H

#include <serialize.h>
#include <util/serfloat.h>

#include <cstdint>

struct EncodedDoubleFormatter {
    template <typename Stream>
    void Ser(Stream& s, double v)
    {
        s << EncodeDouble(v);
    }
    template <typename Stream>
    void Unser(Stream& s, double& v)
    {
        uint64_t encoded;
        s >> encoded;
        v = DecodeDouble(encoded);
    }
};

using DoubleVector = VectorFormatter<EncodedDoubleFormatter>;
using DoubleMatrix = VectorFormatter<DoubleVector>;

#define EncodedDouble(obj) Using<EncodedDoubleFormatter>(obj)

#endif // VELTRIX_POLICY_FEES_ENCODED_DOUBLE_H
