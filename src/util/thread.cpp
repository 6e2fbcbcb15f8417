#include <util/thread.h>

#include <logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <exception>
#include <string>

void util::TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
    const std::string name{thread_name};
    util::ThreadRename(name);
    try {
        LogInfo("%s thread start", name);
        thread_func();
        LogInfo("%s thread exit", name);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, name);
        throw;
    } catch (...) {
        PrintExceptionContinue(nullptr, name);
        throw;
    }
}
