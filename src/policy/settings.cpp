/*
 * Holds the single definition of the sigop setting, initialised to its default.
 */
#include <policy/settings.h>

unsigned int nBytesPerSigOp{DEFAULT_BYTES_PER_SIGOP};
