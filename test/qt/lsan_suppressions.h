// LeakSanitizer's suppressions for a program that starts a Qt application:
// only leaks inside the libraries Qt uses, never in our code. Included by
// exactly one source of each such program.
#ifndef VELTRIX_TEST_QT_LSAN_SUPPRESSIONS_H
#define VELTRIX_TEST_QT_LSAN_SUPPRESSIONS_H

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return
        // fontconfig keeps its configuration, patterns and font cache for
        // the life of the process; only FcFini frees them, and Qt never
        // calls it.
        "leak:libfontconfig.so\n";
}

#endif // VELTRIX_TEST_QT_LSAN_SUPPRESSIONS_H
