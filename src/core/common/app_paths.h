// Where the program keeps what it writes.
//
// A copy run from a folder the user owns (a build tree, an unpacked portable
// copy) keeps its settings in the working directory and its data beside
// itself, as it always has. An installed copy lives in folders that belong to
// the system and may be started from any directory: whatever cannot be
// written where the old rule puts it goes to the user's own configuration
// and data folders instead.
#pragma once

#include <QString>

namespace bl {

/// True when a file can be created in `dir` (tried, not guessed from the
/// permission bits, which say nothing about read-only mounts or ACLs).
bool is_writable_dir(const QString& dir);

/// True when `path` is missing but could be made: its nearest existing
/// ancestor is a folder that takes new files.
bool can_make_dir(const QString& path);

/// The settings file: `settings.json` in the working directory when that
/// file can be written there, else in the user's configuration folder.
QString default_settings_path();

/// `preferred` when it exists writable or can be created; else `leaf` under
/// the user's data folder (created). Used for the spectral library beside the
/// program and the Raman library under the working directory.
QString writable_data_dir(const QString& preferred, const QString& leaf);

}  // namespace bl
