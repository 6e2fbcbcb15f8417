// The first-run dialog's free-space check on any path text: it never throws,
// answers status 0 or 1 with one of its four messages, and creates nothing.
// Relative texts resolve inside a sandbox directory holding one file and one
// directory, which must be unchanged after every check.
#include <qt/guiutil.h>
#include <qt/intro.h>

#include <QString>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "fuzz.h"

namespace {

// Feeds the fuzzed text to the checker through the interface it asks for its path, so no dialog is
// needed. The checker is given a pointer to this object, which is why the query is declared before
// it.
struct FixedPath : FreespaceChecker::PathQuery {
    QString path;
    QString pathToCheck() override { return path; }
};

std::filesystem::path g_sandbox;

// Runs at process exit. It leaves the sandbox before deleting it, and uses the error_code
// overloads because an exception escaping an atexit handler would terminate the process.
void RemoveSandbox()
{
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(ec), ec);
    std::filesystem::remove_all(g_sandbox, ec);
}

const std::filesystem::path& Sandbox()
{
    // The static initialiser runs this once per process, so all inputs share one sandbox and one
    // working directory. mkdtemp overwrites the X's in place, hence the writable string.
    static const bool made{[] {
        std::string tmpl{(std::filesystem::temp_directory_path() / "gui_freespace_XXXXXX").string()};
        assert(mkdtemp(tmpl.data()));
        g_sandbox = tmpl;
        std::ofstream{g_sandbox / "file"} << "x";
        std::filesystem::create_directory(g_sandbox / "dir");
        std::filesystem::current_path(g_sandbox);
        std::atexit(RemoveSandbox);
        return true;
    }()};
    (void)made;
    return g_sandbox;
}

size_t Entries(const std::filesystem::path& dir)
{
    // The walk is recursive, so something created inside "dir" raises the count as well.
    size_t n{0};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        (void)entry;
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path& sandbox{Sandbox()};
    FixedPath query;
    query.path = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    FreespaceChecker checker{&query};
    // Neither status has this value, so a check that sends no reply fails the first assertion.
    int status{-1};
    QString message;
    // Without a context object the lambda is called directly by the emitting thread, so both
    // variables are set when the signal returns.
    QObject::connect(&checker, &FreespaceChecker::reply, [&](int s, const QString& m, quint64) {
        status = s;
        message = m;
    });
    checker.check();
    assert(status == FreespaceChecker::ST_OK || status == FreespaceChecker::ST_ERROR);
    const bool known{message == "A new data directory will be created." ||
                     message == "Path already exists, and is not a directory." ||
                     message == "Cannot create data directory here." ||
                     message == "Directory already exists. Add <code>/name</code> if you intend to create a new "
                                "directory here."};
    assert(known);
    assert((status == FreespaceChecker::ST_ERROR) == (message == "Path already exists, and is not a directory." ||
                                                      message == "Cannot create data directory here."));
    assert(Entries(sandbox) == 2);
    return 0;
}
