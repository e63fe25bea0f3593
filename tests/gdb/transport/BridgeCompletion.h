/*
 * Records one asynchronous bridge completion for the tests. recordRead and recordWrite return
 * handlers that hold the BridgeCompletion by reference, count their calls, and keep the error, any
 * read bytes as a string and the id of the thread that ran them. The record must outlive the
 * handler's last call.
 */
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>
#include <string>
#include <vector>

// What a bridge handler saw: how often it ran, the result and its thread.
struct BridgeCompletion {
    int calls = 0;
    boost::system::error_code error;
    std::string data;
    boost::thread::id thread;
};

inline auto recordRead(BridgeCompletion& completion) {
    return [&completion](const boost::system::error_code& error, std::vector<char> data) {
        ++completion.calls;
        completion.error = error;
        completion.data.assign(data.begin(), data.end());
        completion.thread = boost::this_thread::get_id();
    };
}

inline auto recordWrite(BridgeCompletion& completion) {
    return [&completion](const boost::system::error_code& error) {
        ++completion.calls;
        completion.error = error;
        completion.thread = boost::this_thread::get_id();
    };
}
