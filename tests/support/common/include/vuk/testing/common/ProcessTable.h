#pragma once

#include <string>

// The machine's running processes as /proc shows them.
class ProcessTable {
public:
    // Running processes (zombies aside) whose command line contains the text.
    static int countWith(const std::string& text);
};
