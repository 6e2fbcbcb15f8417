#include <common/testhold.h>

#include <common/args.h>
#include <logging.h>
#include <util/fs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

void TestHold(const ArgsManager& args, std::string_view point)
{
    if (!args.HasTestOption("hold")) return;
    const fs::path armed{args.GetDataDirNet() / fs::PathFromUtf8("hold_" + std::string{point})};
    fs::path held{armed};
    held += ".held";
    // The rename is the claim: of threads reaching the point together, one
    // is held and the others pass.
    if (std::rename(armed.c_str(), held.c_str()) != 0) return;
    const std::string name{point};
    LogInfo("Test hold %s reached\n", name);
    int fd;
    do {
        fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        char byte;
        while (true) {
            const ssize_t n{read(fd, &byte, 1)};
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        close(fd);
    }
    std::remove(held.c_str());
    LogInfo("Test hold %s released\n", name);
}
