#pragma once
// The support log: what the tool did, in short plain words, for a user to send us when something
// went wrong. One log for the whole process with at most one sink at a time: a stream (the command
// line's --verbose passes stderr) or a file (the window's).
//
// Each line is "<seconds since start>.<milliseconds> <words>". Lines are formatted by the thread
// that logs and handed to the log's own writer thread, so a connection thread never waits for the
// sink's I/O; when the writer falls far behind, lines are dropped and their number written later.
// Without a sink, log() is one atomic load. It never throws.
//
// Lock order: the log's mutex is innermost. It is held for one queue operation, from any thread and
// under any lock of ours, and the writer writes to the sink without it and calls nothing of ours.
//
// Never log the report key or the bytes of a report (a version or a block number is fine).
#include <cstdint>
#include <cstdio>
#include <string>

namespace orbitrack::supportlog {

// Whether a sink is set. Call sites whose words cost something to put together test it first.
[[nodiscard]] bool enabled() noexcept;

// One line, printf-style; longer lines are cut at kMaxLineLength bytes, and line breaks inside
// the words become spaces, so that every line stays one line.
inline constexpr std::size_t kMaxLineLength = 400;
void log(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Sinks. Each one replaces the sink before it, after writing out what was logged before.
// A stream that stays the caller's (it is flushed, never closed); stderr for --verbose.
void toStream(std::FILE* stream);
// A file, created with permissions 0600 (an existing one is appended to); after maxBytes the
// file takes one last line saying so and nothing more. False (and no sink) when it cannot be opened.
inline constexpr std::int64_t kDefaultFileLimit = 1024 * 1024;
[[nodiscard]] bool toFile(const std::string& path, std::int64_t maxBytes = kDefaultFileLimit);
// Writes out what was logged and removes the sink; log() writes nothing from here on.
void stop();
// Waits until every line logged before the call is in the sink. Not under any lock of ours.
void flush();

// Renames path to path.1, path.1 to path.2 and so on, dropping the oldest, so that with the file
// opened afterwards `keep` runs' logs remain. False when a rename failed.
[[nodiscard]] bool rotateFiles(const std::string& path, int keep);

// "st", "nd", "rd" or "th", for "2nd time".
[[nodiscard]] const char* ordinalSuffix(std::int64_t n) noexcept;

}  // namespace orbitrack::supportlog
