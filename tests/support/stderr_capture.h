// What a piece of code writes to standard error (the library's log lines), caught in a temporary file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvyn::testing {

// Runs `body` with file descriptor 2 on a temporary file and returns what was written to it.
template <class Body>
std::string stderrOf(Body &&body) {
    std::fflush(stderr);
    std::FILE *file = std::tmpfile();
    if (file == nullptr) return "(no temporary file for stderr)";
    const int saved = ::dup(2);
    ::dup2(::fileno(file), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    std::rewind(file);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    std::fclose(file);
    return text;
}

}  // namespace orvyn::testing
