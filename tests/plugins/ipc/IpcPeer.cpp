// vuk-ipc-peer: the other end of an IPC channel in a process of its own.
//   vuk-ipc-peer server|client CHANNEL
// Opens the channel through the plug-in, prints "ready" (or the error text and
// exits 1), then sends back every byte it receives until the other side goes.

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vuk/common/SerialAdapterPlugin.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
        std::cerr << "usage: vuk-ipc-peer server|client CHANNEL" << std::endl;
        return 2;
    }
    std::unique_ptr<SerialAdapter, void (*)(SerialAdapter*)> adapter(createSerialAdapterInstance(argv[2]),
                                                                     [](SerialAdapter* a) { a->destroy(); });
    if (std::strcmp(argv[1], "server") == 0) {
        adapter->setParameter("is_server", "");
    }
    if (!adapter->open()) {
        std::string text;
        int detail = 0;
        adapter->getErrorDescription(adapter->getErrorCode(), text, &detail);
        std::cout << text << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (;;) {
        std::vector<char> data;
        if (!adapter->getReceived(data, 1024, 100)) {
            continue;
        }
        if (data.empty()) {
            return 0;
        }
        // A refused send took nothing; the same bytes go again once there is room.
        while (!adapter->send(data)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}
