#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Command codes of the external-mode protocol.
enum ExtModeCommand : int {
    Disconnected = -1,
    EmptyCommand = 0,
    ScopeRequest = 1,
    ValuesRequest = 2,
    InfoReply = 3,
    ScopeDataReply = 4,
    ErrorCodeReply = 5,
    ErrorMessageReply = 6,
    MultiRateScopeDataReply = 7,
    VersionedInfoReply = 8
};

// One external-mode message, kept in exactly the byte form it has on the wire:
// little-endian 32-bit code first, then the packed fields of the command.
class ExtModeMessage {
public:
    ExtModeMessage();
    explicit ExtModeMessage(const std::vector<char>& bytes);
    virtual ~ExtModeMessage();

    int getType() const;

    std::size_t pushInt(int value);
    std::size_t pushFloat(float value);
    std::size_t pushDouble(double value);
    std::size_t pushData(const char* data, std::size_t count);
    std::size_t popData(char* destination, std::size_t maximum);
    std::size_t available() const;
    void clear();
    const std::vector<char>& data() const;

    // False, leaving the string alone, for an unknown code or a payload shorter
    // than its own counts announce.
    bool toJson(std::string& json) const;
    bool fromJson(const std::string& json);

private:
    std::vector<char> mPayload;
};
