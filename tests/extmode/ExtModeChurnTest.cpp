#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "XmsRecorder.h"
#include "vuk/extmode/vuk_extmode_server.h"
#include "vuk/testing/talvo/TalvoClient.h"
#include "vuk/testing/talvo/TalvoMessages.h"

namespace {

const int kRounds = 25;
const int kRequestsPerRound = 100;
const int kHostMessagesPerRound = 60;

const char* const kInfoJson =
    R"({"Command":8,"BaseTimeStep":0.001,"Checksum":"vuk-reference-host","NumSignals":8,"NumParameters":2,"Version":16})";

// Threads that carry a server's OS name; every one must be gone after XMS_stop.
int ioThreadCount() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "ExtModeSocketSe") {
            ++count;
        }
    }
    if (tasks) {
        closedir(tasks);
    }
    return count;
}

// Takes texts until "{}" or until none comes within the time; returns the last one.
std::string lastText(XmsRecorder& recorder, std::chrono::milliseconds wait) {
    std::string last;
    for (std::string text; (text = recorder.next(wait)) != "";) {
        last = text;
        if (text == "{}") {
            break;
        }
    }
    return last;
}

std::vector<char> errorCodeReply(int code) {
    return TalvoMessages::errorCodeReplyToValues(static_cast<std::size_t>(code));
}

// One round: TALVO sends requests that the callback answers while a host
// thread sends messages of its own; TALVO must get every one, intact, with the
// host thread's messages in their order.
void exchange(int handle, TalvoClient& talvo) {
    // Messages that reach the server before it has taken the connection are
    // dropped, so the host starts once the first reply is back.
    std::vector<char> first;
    ASSERT_TRUE(talvo.send(TalvoMessages::emptyRequest()));
    ASSERT_TRUE(talvo.readReply(first));
    ASSERT_EQ(first, TalvoMessages::infoReplyToEmpty());
    std::atomic<int> refused{0};
    std::thread host([handle, &refused] {
        for (int k = 0; k < kHostMessagesPerRound; ++k) {
            const std::string json = R"({"Command":5,"ErrorCode":)" + std::to_string(k) + "}";
            refused += XMS_send(handle, json.c_str());
        }
    });
    std::vector<char> requests;
    for (int i = 0; i < kRequestsPerRound; ++i) {
        const auto request = TalvoMessages::emptyRequest();
        requests.insert(requests.end(), request.begin(), request.end());
    }
    const bool sent = talvo.sendChunked(requests, {3, 64, 5});
    int infos = 0;
    int nextCode = 0;
    std::vector<char> reply;
    for (int i = 0; sent && i < kRequestsPerRound + kHostMessagesPerRound && talvo.readReply(reply); ++i) {
        if (reply == TalvoMessages::infoReplyToEmpty()) {
            ++infos;
        } else {
            EXPECT_EQ(reply, errorCodeReply(nextCode++));
        }
    }
    host.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(infos, kRequestsPerRound);
    EXPECT_EQ(nextCode, kHostMessagesPerRound);
}

TEST(ExtModeChurn, StartsServesAndStopsServersInALoop) {
    std::atomic<bool> done{false};
    // Meanwhile the handle table grows and shrinks under the senders' lookups.
    std::thread tableChurn([&done] {
        while (!done) {
            std::vector<int> handles;
            for (int i = 0; i < 20; ++i) {
                handles.push_back(XMS_obtainHandle());
            }
            for (int h : handles) {
                XMS_releaseHandle(h);
            }
        }
    });
    XmsRecorder& recorder = XmsRecorder::instance();
    for (int round = 0; round < kRounds; ++round) {
        recorder.reset();
        const int handle = XMS_obtainHandle();
        ASSERT_GT(handle, 0);
        recorder.onCall([handle](const std::string& json) {
            if (json == R"({"Command":0})") {
                EXPECT_EQ(XMS_send(handle, kInfoJson), 0);
            }
        });
        const unsigned short port = startOnFreePort(handle);
        ASSERT_NE(port, 0);
        TalvoClient talvo;
        ASSERT_TRUE(talvo.connect(port));
        exchange(handle, talvo);
        if (round % 2 == 0) {
            talvo.close();
            EXPECT_EQ(lastText(recorder, std::chrono::seconds(60)), "{}");
            XMS_stop(handle);
        } else {
            // Stopping with TALVO connected delivers "{}" before XMS_stop returns.
            XMS_stop(handle);
            EXPECT_EQ(lastText(recorder, std::chrono::milliseconds(0)), "{}");
            EXPECT_TRUE(talvo.waitForClose());
        }
        EXPECT_EQ(ioThreadCount(), 0) << "round " << round;
        XMS_releaseHandle(handle);
    }
    done = true;
    tableChurn.join();
    recorder.reset();
}

}  // namespace
