/*
 * Implements the C interface over one process-wide table of wrappers. Each obtained handle owns a
 * wrapper around a new socket server, and an invalid handle resolves to slot 0's wrapper around
 * the null server, so no call needs a null check. Every exported call runs inside guarded, where
 * an exception leaves the result at failure. A release first checks that the caller is not inside
 * a callback, then takes the wrapper out of the table and stops it after the table's lock is given
 * up.
 */
#include "vuk/extmode/vuk_extmode_server.h"

#include <exception>
#include <memory>
#include <string>

#include "ExtModeReport.h"
#include "ExtModeScopeDataReply.h"
#include "ExtModeServerWrapper.h"
#include "ExtModeSocketServer.h"
#include "HandleManager.h"
#include "NullExtModeServer.h"
#include "vuk/common/VukExport.h"

namespace {

using WrapperPtr = std::shared_ptr<ExtModeServerWrapper>;

const char* const kCannotRelease = "Cannot release ExtModeSocketServer from its service thread.";

// A function-local static, built on first use with thread-safe initialisation; its null entry is
// the wrapper every failed lookup returns.
HandleManager<WrapperPtr>& handleManager() {
    static HandleManager<WrapperPtr> manager(
        std::make_shared<ExtModeServerWrapper>(std::make_shared<NullExtModeServer>()));
    return manager;
}

// No exception crosses the C interface: it is reported, and the call fails.
template <typename Call>
void guarded(Call call) noexcept {
    try {
        call();
    } catch (const std::exception& e) {
        ExtModeReport::line(std::string("Exception occurred: ") + e.what());
    } catch (...) {
        ExtModeReport::line("Exception of unknown type!");
    }
}

}  // namespace

extern "C" {

VUK_EXPORT int XMS_getDllVersion(void) { return 16; }

VUK_EXPORT int XMS_obtainHandle(void) {
    // Stays 0, the invalid handle, when the table is full or construction throws.
    int handle = 0;
    guarded([&handle] {
        handle = handleManager().obtainHandle(
            std::make_shared<ExtModeServerWrapper>(std::make_shared<ExtModeSocketServer>()));
    });
    return handle;
}

// A server given back while started is stopped first, outside the table's lock,
// so that no I/O thread outlives it.
// From inside a callback the release is refused, as stop is, and the server goes on.
VUK_EXPORT void XMS_releaseHandle(int handle) {
    guarded([handle] {
        // An invalid handle gives the null wrapper, which is never inside a callback, so it falls
        // through to a release that changes nothing.
        if (handleManager().get(handle)->inCallback()) {
            ExtModeReport::line(kCannotRelease);
            return;
        }
        // releaseHandle has returned and dropped its lock by the time stop runs on the wrapper it
        // handed back.
        handleManager().releaseHandle(handle)->stop();
    });
}

VUK_EXPORT void XMS_releaseAllHandles(void) {
    guarded([] {
        if (ExtModeServerWrapper::inAnyCallback()) {
            ExtModeReport::line(kCannotRelease);
            return;
        }
        for (const WrapperPtr& wrapper : handleManager().releaseAllHandles()) {
            wrapper->stop();
        }
    });
}

VUK_EXPORT int XMS_start(int handle, unsigned int port, XMS_Callback callback) {
    int result = 1;
    // The result starts at 1, so a thrown exception reports failure.
    guarded([&] { result = handleManager().get(handle)->start(port, callback) ? 0 : 1; });
    return result;
}

VUK_EXPORT int XMS_send(int handle, const char* json) {
    int result = 1;
    guarded([&] { result = handleManager().get(handle)->send(json) ? 0 : 1; });
    return result;
}

VUK_EXPORT int XMS_sendScopeData(int handle, int transactionId, int errorCode, float sampleTime,
                                 const int* signals, int numSignals, const float* samples, int numSamples) {
    int result = 1;
    guarded([&] {
        const ExtModeScopeDataReply::Arrays arrays{transactionId, errorCode, sampleTime, signals,
                                                   numSignals,    samples,   numSamples};
        result = handleManager().get(handle)->send(ExtModeScopeDataReply::build(arrays)) ? 0 : 1;
    });
    return result;
}

VUK_EXPORT void XMS_stop(int handle) {
    guarded([handle] { handleManager().get(handle)->stop(); });
}
}
