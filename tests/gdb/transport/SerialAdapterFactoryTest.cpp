/*
 * Checks SerialAdapterFactory against the real socket plug-in. It covers library names per
 * transport number, a single load serving two adapters, the folder the loader took the plug-in
 * from, and release through destroySerialAdapterInstance. A dlopen defined in this executable is
 * found before libdl's. It counts real opens of the socket library and passes every call on to the
 * next definition, found through RTLD_NEXT.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/path.hpp>
#include <string>

#include "vuk/gdb/transport/SerialAdapterFactory.h"

// Counts the real loads of the socket plug-in by interposing dlopen.
namespace {
// Atomic so a count from any thread is seen by the test.
std::atomic<int> gSocketPluginLoads(0);
}

extern "C" void* dlopen(const char* file, int mode) {
    typedef void* (*DlopenFn)(const char*, int);
    // Looked up once; RTLD_NEXT skips this definition, so the call reaches the loader's own
    // dlopen.
    static const DlopenFn realDlopen = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    // RTLD_NOLOAD opens only query a library already loaded, so the lookup in
    // loadedSocketPluginDirectory is not counted. Only the bare file name matches.
    if (file && std::string(file) == "libVukSocketSerial.so" && !(mode & RTLD_NOLOAD)) {
        ++gSocketPluginLoads;
    }
    return realDlopen(file, mode);
}

namespace {

// Where the dynamic loader found the already loaded socket plug-in.
boost::filesystem::path loadedSocketPluginDirectory() {
    // Gets a handle only if the library is already loaded, so an empty path means no load
    // happened. dlclose undoes the reference count that this query added.
    void* handle = dlopen("libVukSocketSerial.so", RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) {
        return boost::filesystem::path();
    }
    link_map* map = nullptr;
    dlinfo(handle, RTLD_DI_LINKMAP, &map);
    const boost::filesystem::path directory = boost::filesystem::path(map->l_name).parent_path();
    dlclose(handle);
    return directory;
}

// Transport numbers 0, 1 and 2 map to their libraries; any other number, including negatives,
// gives an empty name.
TEST(SerialAdapterFactoryTest, LibraryNamesFollowTheTransportWord) {
    EXPECT_EQ("libVukBoostSerial.so", SerialAdapterFactory::libraryName(0));
    EXPECT_EQ("libVukIpcSerial.so", SerialAdapterFactory::libraryName(1));
    EXPECT_EQ("libVukSocketSerial.so", SerialAdapterFactory::libraryName(2));
    EXPECT_EQ("", SerialAdapterFactory::libraryName(3));
    EXPECT_EQ("", SerialAdapterFactory::libraryName(-1));
}

TEST(SerialAdapterFactoryTest, LoadsThePluginOnceFromTheRunPathAndReleasesThroughDestroy) {
    ::testing::internal::CaptureStdout();
    boost::shared_ptr<SerialAdapter> first =
        SerialAdapterFactory::getInstance(SerialAdapterFactory::SocketSerial, "localhost:3334");
    boost::shared_ptr<SerialAdapter> second = SerialAdapterFactory::getInstance(2, "SERVER:3335");
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("", SerialAdapterFactory::getLastError());
    EXPECT_EQ(1, gSocketPluginLoads.load());

    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ("localhost:3334", first->getName());
    EXPECT_EQ("SERVER:3335", second->getName());
    std::string description;
    // A null detail pointer is accepted.
    first->getErrorDescription(0, description, nullptr);
    EXPECT_EQ("Unspecified error.", description);

    // Normalising both sides lets "." or ".." segments in the build-time subfolder compare equal
    // to the path the loader reports.
    const boost::filesystem::path executableDirectory = boost::dll::program_location().parent_path();
    EXPECT_EQ((executableDirectory / VUK_EXPECTED_PLUGIN_SUBDIR).lexically_normal(),
              loadedSocketPluginDirectory().lexically_normal());

    // The shared_ptr's deleter must be the factory's function, so release goes through
    // destroySerialAdapterInstance.
    typedef void (*Deleter)(SerialAdapter*);
    Deleter* deleter = boost::get_deleter<Deleter>(first);
    ASSERT_NE(nullptr, deleter);
    EXPECT_EQ(&SerialAdapterFactory::destroySerialAdapterInstance, *deleter);
}

TEST(SerialAdapterFactoryTest, SocketPluginOffersNoChannelNames) {
    std::string name = "unchanged";
    // The socket plug-in offers no channel names: both calls return 0 and leave name unchanged.
    EXPECT_EQ(0, SerialAdapterFactory::getFirstChannelName(2, name));
    EXPECT_EQ(0, SerialAdapterFactory::getNextChannelName(2, name));
    EXPECT_EQ("unchanged", name);
}

// Sets the caller's flag in destroy before deleting itself; its other operations do nothing.
class RecordingAdapter : public SerialAdapter {
public:
    explicit RecordingAdapter(bool& destroyed) : mDestroyed(destroyed) {}
    bool getReceived(std::vector<char>&, unsigned short, unsigned int) override { return false; }
    bool send(const std::vector<char>&) override { return false; }
    bool getSent(std::vector<char>&, unsigned short, unsigned int) override { return false; }
    int numReceivedCharsAvailable() const override { return 0; }
    int getErrorCode() override { return 0; }
    void getErrorDescription(int, std::string&, int*) override {}
    std::string getName() override { return std::string(); }
    bool setParameter(std::string, std::string) override { return false; }
    bool setBaudRate(unsigned int) override { return false; }
    bool setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity) override {
        return false;
    }
    bool open() override { return false; }
    void close() override {}
    int getState() override { return 0; }
    void destroy() override {
        mDestroyed = true;
        delete this;
    }

private:
    bool& mDestroyed;
};

TEST(SerialAdapterFactoryTest, ReleaseGoesThroughTheAdaptersDestroy) {
    bool destroyed = false;
    SerialAdapterFactory::destroySerialAdapterInstance(new RecordingAdapter(destroyed));
    EXPECT_TRUE(destroyed);
}

}  // namespace
