// node::AbortNode: how the node stops after a fatal internal error (a
// storage failure while writing blocks, undo data or the chain state, or an
// index that cannot go on). Records the fatal warning, shows the error, sets
// the exit status to 1 and requests the shutdown.
//
// Called from whichever thread hit the error; takes no lock of its own.
#ifndef VELTRIX_NODE_ABORT_H
#define VELTRIX_NODE_ABORT_H

#include <atomic>
#include <functional>

struct bilingual_str;

namespace node {
class Warnings;

// An empty shutdown_request is not called; a null warnings is skipped.
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, node::Warnings* warnings);

} // namespace node

#endif // VELTRIX_NODE_ABORT_H
