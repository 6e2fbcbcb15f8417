// Test-only pauses at named points of concurrent code, for tests that must
// hold a narrow window open instead of racing it. With -test=hold (regtest
// only), the first thread to reach a point while a fifo named
// "hold_<point>" sits in the network data directory claims it (renames it
// to "hold_<point>.held"), opens it and waits until the test has opened it
// for writing and closed it again; then it removes the fifo and goes on.
// Each fifo holds one thread once. Without the option a point costs one
// option lookup. Any thread; the caller keeps whatever locks it holds.
#ifndef VELTRIX_COMMON_TESTHOLD_H
#define VELTRIX_COMMON_TESTHOLD_H

#include <string_view>

class ArgsManager;

void TestHold(const ArgsManager& args, std::string_view point);

#endif // VELTRIX_COMMON_TESTHOLD_H
