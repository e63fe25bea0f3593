#include "ExtModeServerWrapper.h"

#include <string>

#include "ExtModeMessage.h"
#include "ExtModeReport.h"

namespace {

// The wrapper whose callback the thread is in.
thread_local const ExtModeServerWrapper* tCalling = nullptr;

}  // namespace

ExtModeServerWrapper::ExtModeServerWrapper(std::shared_ptr<ExtModeServer> server)
    : mServer(std::move(server)) {}

bool ExtModeServerWrapper::start(unsigned int port, Callback callback) {
    mCallback = callback;
    if (!callback) {
        return false;
    }
    // The server never outlives its wrapper, which owns it.
    return mServer->start(
        port, [this](std::shared_ptr<ExtModeMessage>& request, std::shared_ptr<ExtModeMessage>& reply) {
            requestHandler(request, reply);
        });
}

void ExtModeServerWrapper::stop() { mServer->stop(); }

bool ExtModeServerWrapper::send(const char* json) {
    if (!json) {
        return false;
    }
    const std::string text(json);
    auto message = std::make_shared<ExtModeMessage>();
    if (!message->fromJson(text)) {
        // The text twice is the documented report: once on the message line, then
        // alone on a line of its own, so it can be copied out whole.
        ExtModeReport::line("Unable to convert from json: " + text + "\n" + text);
        return false;
    }
    return mServer->send(message);
}

bool ExtModeServerWrapper::send(std::shared_ptr<ExtModeMessage> message) {
    return message && mServer->send(message);
}

void ExtModeServerWrapper::requestHandler(std::shared_ptr<ExtModeMessage>& request,
                                          std::shared_ptr<ExtModeMessage>& /*reply*/) {
    std::string json;
    if (!request || !request->toJson(json)) {
        ExtModeReport::line("Unable to convert to json");
        return;
    }
    const Callback callback = mCallback;
    if (callback) {
        tCalling = this;
        callback(json.c_str());
        tCalling = nullptr;
    }
}

bool ExtModeServerWrapper::inCallback() const { return tCalling == this; }

bool ExtModeServerWrapper::inAnyCallback() { return tCalling != nullptr; }
