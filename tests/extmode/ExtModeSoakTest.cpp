// Several host threads send while TALVO connects, reads (at times slowly) and
// disconnects. Every reply XMS_send accepted while TALVO was connected must
// reach it byte for byte, XMS_stop must return within a second, and the
// server must leave memory and threads as it found them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ReturnDeadline.h"
#include "XmsRecorder.h"
#include "vuk/extmode/vuk_extmode_server.h"
#include "vuk/testing/talvo/TalvoClient.h"
#include "vuk/testing/talvo/TalvoMessages.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count; GCC ships the runtime but not its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using std::chrono::milliseconds;

const int kSenders = 3;
const int kCycles = 6;
const int kRepliesPerCycle = 300;

// A reply that names its sender and number and can be rebuilt from them.
std::string replyText(int sender, int number) {
    std::string text = std::to_string(sender) + ":" + std::to_string(number) + ":";
    text.append((static_cast<std::size_t>(number) * 7919 + static_cast<std::size_t>(sender) * 31) % 3000,
                static_cast<char>('a' + number % 26));
    return text;
}

std::string replyJson(int sender, int number) {
    return R"({"Command":6,"ErrorMessage":")" + replyText(sender, number) + "\"}";
}

std::vector<char> replyBytes(const std::string& text) {
    std::vector<char> bytes(8);
    const std::int32_t code = 6;
    const auto length = static_cast<std::int32_t>(text.size());
    std::memcpy(bytes.data(), &code, 4);
    std::memcpy(bytes.data() + 4, &length, 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A host thread: sends numbered replies without pause, and notes those
// accepted while TALVO was connected, for the phase they were accepted in.
class Sender {
public:
    Sender(int id, int handle, const std::atomic<int>& phase) : mId(id), mHandle(handle), mPhase(phase) {}

    void run(const std::atomic<bool>& sending) {
        for (int number = 0; sending; ++number) {
            const int before = mPhase;
            const bool accepted = XMS_send(mHandle, replyJson(mId, number).c_str()) == 0;
            const int after = mPhase;
            if (accepted && before == after && before % 2 == 1) {
                std::lock_guard<std::mutex> lock(mMutex);
                mAccepted.emplace_back(after, number);
            }
            ++mRounds;
            if (!accepted) {
                std::this_thread::yield();
            }
        }
    }

    // Once the phase has moved on, waits for the round that may have been
    // under way to finish, so that the notes of that phase are complete.
    void settle() const {
        const unsigned rounds = mRounds;
        while (mRounds == rounds) {
            std::this_thread::yield();
        }
    }

    std::set<int> acceptedIn(int phase) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::set<int> numbers;
        for (const auto& note : mAccepted) {
            if (note.first == phase) {
                numbers.insert(note.second);
            }
        }
        return numbers;
    }

private:
    const int mId;
    const int mHandle;
    const std::atomic<int>& mPhase;
    mutable std::mutex mMutex;
    std::vector<std::pair<int, int>> mAccepted;
    std::atomic<unsigned> mRounds{0};
};

// TALVO's side of one connection: reads replies until every one accepted in
// the phase has come, checking each byte for byte and each sender's order.
class Reader {
public:
    explicit Reader(TalvoClient& talvo) : mTalvo(talvo) {}

    void readUntilAll(const std::array<std::set<int>, kSenders>& expected, bool slowly) {
        std::array<std::set<int>, kSenders> missing;
        for (std::size_t id = 0; id < missing.size(); ++id) {
            for (int number : expected[id]) {
                if (mReceived[id].count(number) == 0) {
                    missing[id].insert(number);
                }
            }
        }
        while (!allEmpty(missing)) {
            int sender = 0;
            int number = 0;
            ASSERT_NO_FATAL_FAILURE(readOne(sender, number));
            // A sender's replies come in order: any of its own still missing is lost.
            std::set<int>& own = missing[static_cast<std::size_t>(sender)];
            own.erase(number);
            ASSERT_TRUE(own.empty() || *own.begin() > number)
                << "reply " << *own.begin() << " of sender " << sender << " lost";
            if (slowly) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    void readOne(int& sender, int& number) {
        std::vector<char> reply;
        ASSERT_TRUE(mTalvo.readReply(reply)) << "a reply went missing";
        ASSERT_GT(reply.size(), 8u);
        const std::string text(reply.begin() + 8, reply.end());
        ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d:", &sender, &number), 2) << text.substr(0, 40);
        ASSERT_TRUE(sender >= 0 && sender < kSenders);
        ASSERT_EQ(reply, replyBytes(replyText(sender, number)));
        std::set<int>& received = mReceived[static_cast<std::size_t>(sender)];
        ASSERT_TRUE(received.empty() || *received.rbegin() < number)
            << "sender " << sender << " out of order";
        received.insert(number);
    }

private:
    static bool allEmpty(const std::array<std::set<int>, kSenders>& sets) {
        for (const auto& set : sets) {
            if (!set.empty()) {
                return false;
            }
        }
        return true;
    }

    TalvoClient& mTalvo;
    std::array<std::set<int>, kSenders> mReceived;
};

void soak(std::size_t& replies) {
    XmsRecorder& recorder = XmsRecorder::instance();
    recorder.reset();
    const int handle = XMS_obtainHandle();
    ASSERT_GT(handle, 0);
    const unsigned short port = startOnFreePort(handle);
    ASSERT_NE(port, 0);
    // Odd while TALVO is connected and served.
    std::atomic<int> phase{0};
    std::atomic<bool> sending{true};
    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<std::thread> threads;
    for (int id = 0; id < kSenders; ++id) {
        senders.push_back(std::make_unique<Sender>(id, handle, phase));
        threads.emplace_back([sender = senders.back().get(), &sending] { sender->run(sending); });
    }
    TalvoClient talvo;
    for (int cycle = 0; cycle < kCycles && !testing::Test::HasFailure(); ++cycle) {
        if (cycle > 0) {
            talvo.close();
            EXPECT_EQ(recorder.next(), "{}");
        }
        EXPECT_TRUE(talvo.connect(port) && talvo.send(TalvoMessages::emptyRequest()));
        EXPECT_EQ(recorder.next(), R"({"Command":0})");
        ++phase;
        Reader reader(talvo);
        for (int i = 0; i < kRepliesPerCycle && !testing::Test::HasFailure(); ++i) {
            int sender = 0;
            int number = 0;
            reader.readOne(sender, number);
        }
        const int connected = phase++;
        std::array<std::set<int>, kSenders> expected;
        for (std::size_t id = 0; id < senders.size(); ++id) {
            senders[id]->settle();
            expected[id] = senders[id]->acceptedIn(connected);
            replies += expected[id].size();
        }
        if (!testing::Test::HasFailure()) {
            reader.readUntilAll(expected, cycle % 2 == 1);
        }
    }
    // TALVO still connected and reading nothing, the senders still sending.
    EXPECT_TRUE(returnsWithin(std::chrono::seconds(1), [handle] { XMS_stop(handle); }));
    sending = false;
    for (std::thread& thread : threads) {
        thread.join();
    }
    XMS_releaseHandle(handle);
    recorder.reset();
}

TEST(ExtModeSoak, EveryAcceptedReplyArrivesWhileTalvoComesAndGoes) {
    // A sanitizer's runtime starts a helper thread along with the first one the program makes.
    std::thread([] {}).join();
    const std::size_t threadsBefore = threadCount();
    const std::size_t heapBefore = heapInUse();
    std::size_t replies = 0;
    soak(replies);
    EXPECT_GT(replies, 0u);
    EXPECT_EQ(threadCount(), threadsBefore);
    // What a thread may keep after its last message; the soak moves far more.
    EXPECT_LT(heapInUse(), heapBefore + 1024 * 1024);
}

}  // namespace
