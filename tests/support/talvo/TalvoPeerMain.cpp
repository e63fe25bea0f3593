// A TALVO stand-in: sends rounds of requests 0, 1 and 2 back to back and
// checks every reply of the reference host byte for byte.
//
//   vuk-talvo-peer PORT MODE ROUNDS
//
// MODE: whole (each round in one write), split (pieces at awkward sizes),
// bytes (one byte per write), hold (like whole, then waits for the server to
// close the connection, saying "rounds done" on standard output first). Exit status 0 when every reply
// matched.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "vuk/testing/talvo/TalvoClient.h"
#include "vuk/testing/talvo/TalvoMessages.h"

namespace {

TalvoMessages::Scope scopeForRound(int round) {
    TalvoMessages::Scope scope;
    scope.transactionId = round;
    scope.triggerValue = 0.5f;
    scope.numSamples = 3 + round % 4;
    scope.signals = {round % 5, 7};
    return scope;
}

std::vector<std::size_t> chunksFor(const std::string& mode, std::size_t total) {
    if (mode == "split") {
        return {1, 3, 5, 2, 7, 11, 36, 4};
    }
    if (mode == "bytes") {
        return {1};
    }
    return {total};
}

bool runRound(TalvoClient& talvo, const std::string& mode, int round) {
    const TalvoMessages::Scope scope = scopeForRound(round);
    const std::vector<double> values(static_cast<std::size_t>(round % 4), 1.5);
    std::vector<char> requests = TalvoMessages::emptyRequest();
    for (const auto& part : {TalvoMessages::scopeRequest(scope), TalvoMessages::valuesRequest(values)}) {
        requests.insert(requests.end(), part.begin(), part.end());
    }
    // Replies to the scope request come from another host thread and may overtake.
    std::map<int, std::vector<char>> expected = {{8, TalvoMessages::infoReplyToEmpty()},
                                                 {4, TalvoMessages::scopeDataReplyTo(scope)},
                                                 {5, TalvoMessages::errorCodeReplyToValues(values.size())}};
    if (!talvo.sendChunked(requests, chunksFor(mode, requests.size()))) {
        std::cerr << "round " << round << ": sending failed\n";
        return false;
    }
    while (!expected.empty()) {
        std::vector<char> reply;
        if (!talvo.readReply(reply)) {
            std::cerr << "round " << round << ": no complete reply\n";
            return false;
        }
        const int code = static_cast<unsigned char>(reply[0]);
        const auto match = expected.find(code);
        if (match == expected.end() || match->second != reply) {
            std::cerr << "round " << round << ": unexpected reply with code " << code << "\n";
            return false;
        }
        expected.erase(match);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: vuk-talvo-peer PORT whole|split|bytes|hold ROUNDS\n";
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::string mode = argv[2];
    const int rounds = std::atoi(argv[3]);
    TalvoClient talvo;
    if (!talvo.connect(port)) {
        std::cerr << "cannot connect to port " << port << "\n";
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        if (!runRound(talvo, mode, round)) {
            return 1;
        }
    }
    if (mode == "hold") {
        std::cout << "rounds done" << std::endl;
    }
    if (mode == "hold" && !talvo.waitForClose()) {
        std::cerr << "the server did not close the connection\n";
        return 1;
    }
    return 0;
}
