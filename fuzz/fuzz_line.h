// What every line fuzzer needs: a started library, and the input as one
// NUL-terminated line the way the line reader hands lines on.
#ifndef LUMO_FUZZ_LINE_H
#define LUMO_FUZZ_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "lumo/lumo_lib.h"

inline std::string fuzz_line(const uint8_t* data, size_t size) {
    static const bool started = [] {
        liblumo_init();
        return true;
    }();
    (void)started;
    std::string line(reinterpret_cast<const char*>(data), size);
    return line.substr(0, line.find('\0'));
}

#endif
