// Which sanitizer a test program runs under, for g++ and clang alike (g++
// defines __SANITIZE_ADDRESS__, clang answers __has_feature).
#ifndef VELTRIX_TEST_LIB_SANITIZERS_H
#define VELTRIX_TEST_LIB_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define VELTRIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRIX_TEST_ASAN 1
#endif
#endif

#endif // VELTRIX_TEST_LIB_SANITIZERS_H
