// The read-write settings file (settings.json) and files of the same form.
//
// The file is one JSON object: a "_warning_" notice first, then one member
// per setting in byte order of the names, pretty-printed with four spaces.
// Any JSON object is accepted on reading. ReadSettings fills a map of
// setting values; WriteSettings writes one and commits it to the device.
// Every failure is a text in the caller's error list (paths as UTF-8); the
// callers rename a written temporary file over the real one, so a failed
// write never touches the good file. The peer ban list uses the same pair.
//
// Thread-safety: no state; callers keep two writers of one file apart.
#ifndef VELTRIX_COMMON_SETTINGS_FILE_H
#define VELTRIX_COMMON_SETTINGS_FILE_H

#include <common/settings.h>
#include <util/fs.h>

#include <map>
#include <string>
#include <vector>

namespace common {

// Name of the notice member; never part of the settings map.
extern const char* const SETTINGS_WARNING_KEY;

// True when nothing exists at path or the file was read without error.
// After a failure values is empty. Only the existence test may throw
// (fs::filesystem_error).
bool ReadSettings(const fs::path& path, std::map<std::string, SettingsValue>& values,
                  std::vector<std::string>& errors);

// Replaces the file at path with values. True only when every byte was
// written, flushed, committed to the device and the file closed.
bool WriteSettings(const fs::path& path, const std::map<std::string, SettingsValue>& values,
                   std::vector<std::string>& errors);

} // namespace common

#endif // VELTRIX_COMMON_SETTINGS_FILE_H
