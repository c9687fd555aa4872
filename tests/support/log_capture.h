#pragma once
// Reading what the support log wrote: a stream that keeps it in memory, a file's lines, the words
// of a line without its time, and a capture of the log for a test's length.
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/os.h"
#include "core/support_log.h"

namespace orbitrack::testing {

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(os::pathFromUtf8(path));
  std::stringstream text;
  text << in.rdbuf();
  return splitLines(text.str());
}

// The permission bits of a file or folder; 0 when it is not there.
inline unsigned permissionsOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// "<seconds>.<milliseconds> <words>": the words of a line of the log, or "" when it is not one.
// (Parsed by hand: GCC 12 warns inside std::regex under the sanitizers.)
inline std::string wordsOf(const std::string& line) {
  auto digits = [&line](std::size_t at) {
    std::size_t end = at;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    return end - at;
  };
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) return "";
  const std::size_t seconds = digits(at);
  if (seconds == 0) return "";
  at += seconds;
  if (at >= line.size() || line[at] != '.' || digits(at + 1) != 3) return "";
  at += 4;
  if (at + 1 >= line.size() || line[at] != ' ') return "";
  return line.substr(at + 1);
}

// A stream that keeps what is written to it, read once the log has let go of it: in memory on
// POSIX; on Windows, which has no memory stream, in a temporary file deleted when it is closed.
class MemoryStream {
 public:
#ifdef _WIN32
  MemoryStream() {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (::GetTempPathW(MAX_PATH + 1, folder) != 0 && ::GetTempFileNameW(folder, L"olg", 0, name) != 0) {
      stream_ = ::_wfopen(name, L"w+bD");
    }
  }
#else
  MemoryStream() : stream_(open_memstream(&data_, &size_)) {}
#endif
  ~MemoryStream() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::FILE* get() { return stream_; }
  // Closes the stream and returns the lines written to it.
  std::vector<std::string> lines() {
    if (stream_ == nullptr) return splitLines(std::string(data_ == nullptr ? "" : data_, size_));
#ifdef _WIN32
    std::string text;
    std::fflush(stream_);
    std::rewind(stream_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream_)) > 0;) text.append(buffer, n);
    std::fclose(stream_);
    stream_ = nullptr;
    return splitLines(text);
#else
    std::fclose(stream_);
    stream_ = nullptr;
    return splitLines(std::string(data_, size_));
#endif
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_ = nullptr;
};

// The support log's sink for the life of this object: a MemoryStream.
class CapturedLog {
 public:
  CapturedLog() { supportlog::toStream(stream_.get()); }
  ~CapturedLog() { supportlog::stop(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Ends the capture and returns its lines.
  std::vector<std::string> lines() {
    supportlog::stop();
    return stream_.lines();
  }

 private:
  MemoryStream stream_;
};

}  // namespace orbitrack::testing
