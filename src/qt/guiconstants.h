// Constants of the GUI shell shared by several windows.
#ifndef VELTRIX_QT_GUICONSTANTS_H
#define VELTRIX_QT_GUICONSTANTS_H

// The platform settings store is found under these names; the application
// name is replaced by the network's once it is known.
inline constexpr const char* QAPP_ORG_NAME{"Veltrix"};
inline constexpr const char* QAPP_APP_NAME_DEFAULT{"Veltrix-Qt"};

// Plain tooltips longer than this become rich text, so that they wrap.
inline constexpr int TOOLTIP_WRAP_THRESHOLD{80};

inline constexpr bool DEFAULT_SPLASHSCREEN{true};

// Status-bar icons, square.
inline constexpr int STATUSBAR_ICONSIZE{16};

// Blocks older than this (seconds) mean the node is still catching up.
inline constexpr int MAX_BLOCK_AGE_UP_TO_DATE{90 * 60};

// Header synchronisation shows its progress only beyond this many headers
// estimated to be missing.
inline constexpr int HEADER_HEIGHT_DELTA_SYNC{24};

// Frames of the synchronisation spinner, :/animation/spinner-000 to -035.
inline constexpr int SPINNER_FRAMES{36};

#endif // VELTRIX_QT_GUICONSTANTS_H
