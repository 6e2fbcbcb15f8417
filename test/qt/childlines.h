// Line-wise reports from a crash test's child process.
#ifndef VELTRIX_TEST_QT_CHILDLINES_H
#define VELTRIX_TEST_QT_CHILDLINES_H

#include <lib/child.h>

#include <string>

namespace guitest {

// The child's next line without its newline; empty at end of stream.
inline std::string Line(testlib::Child& child)
{
    std::string line;
    for (char c; (c = child.Receive()) != 0 && c != '\n';) line += c;
    return line;
}

} // namespace guitest

#endif // VELTRIX_TEST_QT_CHILDLINES_H
