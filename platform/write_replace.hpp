#pragma once

#include <filesystem>
#include <optional>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm {

// The system's text for an error number, as a cause beneath a message of our own.
Error os_error(int errnum);

// Replaces the file at `path` with `bytes` in one rename. The bytes go to `<stem>.tmp` beside
// it (created new, owner read and write only), are flushed to the disk, and then take the
// file's name; the folder is flushed after the rename so that the new name is on the disk too.
// Without both flushes a power loss can leave an empty file where the old one was.
// Failures: creating or writing the temporary file gives the system's error (the target is
// untouched); the rename gives "saving {path}" with the system's error (the temporary file
// stays).
Result<void> write_replace(const std::filesystem::path& path, ByteView bytes);

// The whole content of a file, or nullopt when there is no file at `path`. Other failures are
// the system's error.
Result<std::optional<Bytes>> read_file(const std::filesystem::path& path);

}  // namespace qm
