/*
 * Declares a SerialAdapter for the bridge tests. The receive side is a byte queue filled by feed,
 * the send side appends to a string read by sentBytes, and the remaining operations return fixed
 * values. destroy deletes the object itself.
 */
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <deque>
#include <string>
#include <vector>

#include "vuk/common/SerialAdapter.h"

// An in-process adapter for the bridge tests: bytes fed by the test arrive
// as if from a peer, and sent bytes are kept for inspection.
class QueueSerialAdapter : public SerialAdapter {
public:
    void feed(const std::string& bytes);
    void closeByPeer();
    void setSendAccepted(bool accepted);
    std::string sentBytes() const;
    int pendingReceiveCalls() const;

    bool getReceived(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) override;
    bool send(const std::vector<char>& data) override;
    // Always fails; sent bytes are inspected only through sentBytes.
    bool getSent(std::vector<char>&, unsigned short, unsigned int) override { return false; }
    int numReceivedCharsAvailable() const override;
    int getErrorCode() override { return 0; }
    void getErrorDescription(int, std::string& text, int* detail) override;
    std::string getName() override { return "queue"; }
    bool setParameter(std::string, std::string) override { return false; }
    bool setBaudRate(unsigned int) override { return false; }
    bool setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity) override {
        return false;
    }
    bool open() override { return true; }
    void close() override {}
    int getState() override { return 0; }
    void destroy() override { delete this; }

private:
    // mutable so the const getters can lock it as well.
    mutable boost::mutex mMutex;
    boost::condition_variable mChanged;
    std::deque<char> mReceived;
    // Set by closeByPeer and consumed by the getReceived call that reports the close.
    bool mPeerClosed = false;
    bool mSendAccepted = true;
    std::string mSent;
    // Number of getReceived calls blocked in their wait right now.
    int mPendingReceiveCalls = 0;
};
