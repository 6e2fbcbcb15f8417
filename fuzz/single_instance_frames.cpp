// Bytes from any local process to the single-instance socket: the frame
// reader never crashes, never holds more than one frame under the cap, ends
// with at most one text per connection, and refuses more than it asked for.
// Input: a chunk-size byte before each chunk (0: all the reader wants; 255:
// one byte more than it wants), then the chunk.
#include <qt/paymentserver.h>

#include <QString>

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HandoverFrameReader reader;
    size_t at{0};
    int texts{0};
    while (at < size) {
        const uint8_t c{data[at++]};
        const size_t wanted{reader.wanted()};
        size_t n{c == 0 ? wanted : (c == 255 ? wanted + 1 : c)};
        n = std::min(n, size - at);
        if (c != 255) n = std::min(n, wanted);
        const HandoverFrameReader::State before{reader.state()};
        const HandoverFrameReader::State state{reader.feed(reinterpret_cast<const char*>(data + at), n)};
        at += n;
        assert(reader.buffered() <= 4 + HandoverFrameReader::MAX_TEXT_BYTES);
        if (before != HandoverFrameReader::State::Reading) {
            // Finished for good: the same state, the same text.
            assert(state == before);
            continue;
        }
        if (n > wanted) assert(state == HandoverFrameReader::State::Refused);
        if (state == HandoverFrameReader::State::Done) {
            ++texts;
            assert(reader.wanted() == 0);
            assert(static_cast<size_t>(reader.text().size()) * 2 <= HandoverFrameReader::MAX_TEXT_BYTES);
        }
        if (state == HandoverFrameReader::State::Refused) assert(reader.text().isNull());
    }
    assert(texts <= 1);
    return 0;
}
