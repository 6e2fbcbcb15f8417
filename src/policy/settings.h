// Process-wide relay settings that are not part of the pool's options.
#ifndef VELTRIX_POLICY_SETTINGS_H
#define VELTRIX_POLICY_SETTINGS_H

inline constexpr unsigned int DEFAULT_BYTES_PER_SIGOP{20};

// -bytespersigop: set once at start-up, before any transaction is looked at.
extern unsigned int nBytesPerSigOp;

#endif // VELTRIX_POLICY_SETTINGS_H
