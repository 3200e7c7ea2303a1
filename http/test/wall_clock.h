#pragma once

#include <chrono>
#include <ctime>

// The current second of the clock the Date line is read from. std::time() may read a coarser
// clock that lags it by a few milliseconds, which would make a test that brackets a Date value
// fail near the turn of a second.
inline std::time_t wallSecond() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}
