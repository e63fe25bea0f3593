#include "Base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace it = boost::archive::iterators;

namespace {

const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

typedef it::base64_from_binary<it::transform_width<std::string::const_iterator, 6, 8>> Encoder;
typedef it::transform_width<it::binary_from_base64<std::string::const_iterator>, 8, 6> Decoder;

}  // namespace

std::string base64Encode(const std::string& bytes) {
    // The encoder pads the last group with zero bits; the "=" signs are ours.
    std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
    text.append((3 - bytes.size() % 3) % 3, '=');
    return text;
}

std::string base64Decode(const std::string& text) {
    std::string digits = text.substr(0, text.find_first_not_of(kAlphabet));
    // Whole groups of four decode cleanly; the bits of a cut group are dropped.
    const std::size_t length = digits.size() * 6 / 8;
    digits.append((4 - digits.size() % 4) % 4, 'A');
    std::string bytes(Decoder(digits.begin()), Decoder(digits.end()));
    bytes.resize(length);
    return bytes;
}
