#include <util/syserror.h>

#include <tinyformat.h>

#include <cstring>

std::string SysErrorString(int err)
{
    // strerrordesc_np is thread-safe and, unlike the GNU strerror_r, tells an
    // unknown number apart by returning null.
    if (const char* msg{strerrordesc_np(err)}) {
        return tinyformat::format("%s (%d)", msg, err);
    }
    return tinyformat::format("Unknown error (%d)", err);
}
