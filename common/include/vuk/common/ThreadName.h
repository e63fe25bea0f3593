#pragma once

#include <pthread.h>

#include <string>

// Names the calling thread ("Class IoService") as ps and debuggers show it;
// Linux keeps only the first 15 characters.
inline void nameThisThread(const std::string& name) {
    const std::size_t kKeptLength = 15;
    pthread_setname_np(pthread_self(), name.substr(0, kKeptLength).c_str());
}
