// The tool's streams: readings on standard output, everything else on standard
// error. The library writes its lines to standard output; they are caught on a
// pipe and passed on to standard error (or dropped with --quiet).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace ustool {

class LibraryLines {
public:
    using Handler = std::function<void(const std::string& line)>;

    // From here on, fd 1 is the library's; `data()` is the tool's own standard output.
    LibraryLines(bool quiet, Handler onLine);
    // Also run at exit(), so the lines of a library that ends the process get through.
    ~LibraryLines();
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    std::FILE* data() const { return data_; }

private:
    void pump();

    bool quiet_;
    Handler onLine_;
    std::FILE* data_ = nullptr;
    int pipeRead_ = -1;
    std::thread reader_;
};

bool stderrIsTerminal();

}  // namespace ustool
