/*
 * Maps each removal reason to its fixed text through a switch without a default, so a value
 * outside the enumerators falls past it and reaches assertion_fail instead of yielding a text.
 */
#include <kernel/mempool_removal_reason.h>

#include <util/check.h>

#include <source_location>

std::string RemovalReasonToString(const MemPoolRemovalReason& r) noexcept
{
    switch (r) {
    case MemPoolRemovalReason::EXPIRY: return "expiry";
    case MemPoolRemovalReason::SIZELIMIT: return "sizelimit";
    case MemPoolRemovalReason::REORG: return "reorg";
    case MemPoolRemovalReason::BLOCK: return "block";
    case MemPoolRemovalReason::CONFLICT: return "conflict";
    case MemPoolRemovalReason::REPLACED: return "replaced";
    }
    assertion_fail(std::source_location::current(), "unknown MemPoolRemovalReason");
}
