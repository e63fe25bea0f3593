#include "vuk/extmode/vuk_extmode_server.h"

#include <iostream>
#include <memory>

#include "ExtModeServerWrapper.h"
#include "ExtModeSocketServer.h"
#include "HandleManager.h"
#include "NullExtModeServer.h"
#include "vuk/common/VukExport.h"

namespace {

using WrapperPtr = std::shared_ptr<ExtModeServerWrapper>;

HandleManager<WrapperPtr>& handleManager() {
    static HandleManager<WrapperPtr> manager(
        std::make_shared<ExtModeServerWrapper>(std::make_shared<NullExtModeServer>()));
    return manager;
}

}  // namespace

extern "C" {

VUK_EXPORT int XMS_getDllVersion(void) { return 16; }

VUK_EXPORT int XMS_obtainHandle(void) {
    // A server's event loop needs descriptors; without them there is no handle.
    try {
        return handleManager().obtainHandle(
            std::make_shared<ExtModeServerWrapper>(std::make_shared<ExtModeSocketServer>()));
    } catch (const std::exception& e) {
        std::cout << "Exception occurred: " << e.what() << std::endl;
        return 0;
    }
}

// A server given back while started is stopped first, outside the table's lock,
// so that no I/O thread outlives it.
VUK_EXPORT void XMS_releaseHandle(int handle) { handleManager().releaseHandle(handle)->stop(); }

VUK_EXPORT void XMS_releaseAllHandles(void) {
    for (const WrapperPtr& wrapper : handleManager().releaseAllHandles()) {
        wrapper->stop();
    }
}

VUK_EXPORT int XMS_start(int handle, unsigned int port, XMS_Callback callback) {
    return handleManager().get(handle)->start(port, callback) ? 0 : 1;
}

VUK_EXPORT int XMS_send(int handle, const char* json) {
    return handleManager().get(handle)->send(json) ? 0 : 1;
}

VUK_EXPORT void XMS_stop(int handle) { handleManager().get(handle)->stop(); }
}
