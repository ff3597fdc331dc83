// A second program for the tests: opens a camera through libOrvyn_api_64 in its own process and holds
// it until told to close. Usage: orvyn-api-client open WORD  (then "close" on stdin, or EOF).
// Prints "open STATUS HANDLE" after the open and "closed STATUS" after the close.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "orvyn_api.h"

int main(int argc, char **argv) {
    if (argc != 3 || std::string(argv[1]) != "open") {
        std::fprintf(stderr, "usage: orvyn-api-client open WORD\n");
        return 2;
    }
    uint32_t word = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    int status = cameraOpen(&word, nullptr);
    std::cout << "open " << status << " " << word << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "close") {
    }
    if (status == STATUS_SUCCESS) std::cout << "closed " << cameraClose(word) << std::endl;
    return 0;
}
