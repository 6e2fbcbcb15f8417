// The logging options: registering them, copying them into the process-wide
// logger (LogInstance()) and starting the debug log.
//
// Node start-up calls AddLoggingArgs while it registers its options;
// SetLoggingOptions and LogPackageVersion once the command line and the
// configuration are read; SetLoggingCategories and SetLoggingLevel while it
// checks its parameters (a failure stops start-up); StartLogging at the
// start of its main sequence. Lines logged before StartLogging wait in the
// logger's early buffer.
//
// Start-up thread only: the logger's layout switches are not changed once
// other threads run.
#ifndef VELTRIX_INIT_COMMON_H
#define VELTRIX_INIT_COMMON_H

#include <util/result.h>
#include <util/translation.h>

#include <functional>

class ArgsManager;

namespace init {

// Shows a start-up error or warning to the user. The node passes its
// InitError and InitWarning; without one, the text goes to the log.
using InitMessageFn = std::function<void(const bilingual_str&)>;

void AddLoggingArgs(ArgsManager& args);
// -debuglogfile, -printtoconsole (default: not -daemon), -logtimestamps,
// -logtimemicros, -logthreadnames, -logsourcelocations, -loglevelalways and
// -logips.
void SetLoggingOptions(const ArgsManager& args);
// Applies -debug (only the values after the last "0" or "none") and then
// -debugexclude. Stops at the first unknown category; earlier ones stay.
[[nodiscard]] util::Result<void> SetLoggingCategories(const ArgsManager& args);
// Applies each -loglevel: "<level>" or "<category>:<level>". Stops at the
// first bad value; earlier ones stay.
[[nodiscard]] util::Result<void> SetLoggingLevel(const ArgsManager& args);
// Shrinks the debug log when wanted, opens it and writes out the early
// buffer, then logs the data directories and the config file. False, after
// init_error was shown, when the log file cannot be opened.
[[nodiscard]] bool StartLogging(const ArgsManager& args, const InitMessageFn& init_error = {},
                                const InitMessageFn& init_warning = {});
void LogPackageVersion();

} // namespace init

#endif // VELTRIX_INIT_COMMON_H
