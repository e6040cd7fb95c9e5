// The server stand-in against a driver of the test's own that records what the server asks of it.

#include "AudioServerHost.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace audiodrv;
using audiohost::AudioServer;

// Every driver callback appends one entry here in call order; tests compare the whole list and
// SetUp clears it, so entries never carry over between tests.
std::vector<std::string> gCalls;
// Set by Initialize to the host the server passes in; SetUp checks it equals server.host(), and
// the tests then call the host's callbacks through it as the driver would.
HostRef gHost = nullptr;
DriverInterface* gFakePtr = nullptr;

// Ignores the requested UUID and always hands back the address of gFakePtr, so the driver
// reference is a pointer to the interface pointer, the same shape that attach receives.
HResult QueryInterface(void*, pl::UUIDBytes, void** out) {
    *out = &gFakePtr;
    return 0;
}
// AddRef and Release share this and keep no count.
std::uint32_t Count(void*) { return 1; }
Status Initialize(DriverRef, HostRef host) {
    gHost = host;
    return kStatusOK;
}
Status StartIO(DriverRef, ObjectID device, std::uint32_t) {
    gCalls.push_back("start " + std::to_string(device));
    return kStatusOK;
}
Status StopIO(DriverRef, ObjectID device, std::uint32_t) {
    gCalls.push_back("stop " + std::to_string(device));
    return kStatusOK;
}
// Action 9 reports kStatusBadObject, so a test can see that each queued request's own status comes
// back in order.
Status Perform(DriverRef, ObjectID device, std::uint64_t action, void*) {
    gCalls.push_back("perform " + std::to_string(device) + " " + std::to_string(action));
    return action == 9 ? kStatusBadObject : kStatusOK;
}

DriverInterface MakeFake() {
    // Value-initialised, so every callback not assigned below stays null.
    DriverInterface d{};
    d.QueryInterface = QueryInterface;
    d.AddRef = Count;
    d.Release = Count;
    d.Initialize = Initialize;
    d.StartIO = StartIO;
    d.StopIO = StopIO;
    d.PerformDeviceConfigurationChange = Perform;
    return d;
}
DriverInterface gFake = MakeFake();

class Server : public ::testing::Test {
protected:
    // gFakePtr is reset before each attach because attach is handed its address.
    void SetUp() override {
        gCalls.clear();
        gFakePtr = &gFake;
        // attach reports success as an empty error string.
        ASSERT_EQ(server.attach(&gFakePtr), "");
        ASSERT_EQ(gHost, server.host());
    }
    AudioServer server;
};

TEST_F(Server, ChangesOnARunningDeviceStopAndRestartItsIO) {
    ASSERT_EQ(server.start_io(3), kStatusOK);
    ASSERT_EQ(server.start_io(3), kStatusOK);
    ASSERT_EQ(server.start_io(12), kStatusOK);
    ASSERT_EQ(server.stop_io(12), kStatusOK);
    gCalls.clear();
    // Device 3 was started twice and never stopped; device 12 was started and then stopped, so
    // only device 3 is running here.
    EXPECT_EQ(gHost->RequestDeviceConfigurationChange(gHost, 3, 2, nullptr), kStatusOK);
    EXPECT_EQ(gHost->RequestDeviceConfigurationChange(gHost, 12, 9, nullptr), kStatusOK);
    EXPECT_EQ(server.pending_changes().size(), 2u);
    EXPECT_TRUE(gCalls.empty()) << "a request is only queued";

    // perform_pending returns one status per request, in the order the requests were made.
    EXPECT_EQ(server.perform_pending(), (std::vector<Status>{kStatusOK, kStatusBadObject}));
    // Device 3 was started twice, so it is stopped twice, changed, then started twice again;
    // device 12 is not running, so its change runs with no stop or start around it.
    EXPECT_EQ(gCalls,
              (std::vector<std::string>{"stop 3", "stop 3", "perform 3 2", "start 3", "start 3", "perform 12 9"}));
    EXPECT_TRUE(server.pending_changes().empty());
}

TEST_F(Server, StorageOutlivesTheDriverAndNoticesKeepTheirThread) {
    pl::ObjRef value = pl::num_create_i32(5);
    EXPECT_EQ(gHost->WriteToStorage(gHost, pl::str_const("k"), value), kStatusOK);
    pl::release(value);
    // A null key is refused with kStatusIllegalOperation.
    EXPECT_EQ(gHost->WriteToStorage(gHost, nullptr, pl::bool_true()), kStatusIllegalOperation);
    // Unloading and attaching again starts a new driver session; the value written before must
    // still be readable after it.
    server.unload();
    ASSERT_EQ(server.attach(&gFakePtr), "");
    pl::ObjRef copy = nullptr;
    EXPECT_EQ(gHost->CopyFromStorage(gHost, pl::str_const("k"), &copy), kStatusOK);
    std::int32_t n = 0;
    EXPECT_TRUE(pl::num_get_i32(copy, &n));
    EXPECT_EQ(n, 5);
    pl::release(copy);
    EXPECT_EQ(gHost->DeleteFromStorage(gHost, pl::str_const("k")), kStatusOK);
    // Reading a deleted key still returns kStatusOK, with a null value instead of an error.
    EXPECT_EQ(gHost->CopyFromStorage(gHost, pl::str_const("k"), &copy), kStatusOK);
    EXPECT_EQ(copy, nullptr);

    PropertyAddress addresses[2] = {{fourcc("bxon"), kScopeGlobal, 0}, {fourcc("bdv#"), kScopeGlobal, 0}};
    std::thread::id other;
    // The notice is sent from a second thread, and the server must record that thread's id.
    std::thread([&] {
        other = std::this_thread::get_id();
        gHost->PropertiesChanged(gHost, 2, 2, addresses);
    }).join();
    // A null address list with a count of 1 is refused and not recorded, so only the notice from
    // the other thread remains.
    EXPECT_EQ(gHost->PropertiesChanged(gHost, 2, 1, nullptr), kStatusIllegalOperation);
    auto notices = server.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].thread, other);
    EXPECT_EQ(notices[0].object, 2u);
    ASSERT_EQ(notices[0].addresses.size(), 2u);
    EXPECT_EQ(notices[0].addresses[1].selector, fourcc("bdv#"));
}

TEST(ServerLoad, BundlesThatCannotBeLoadedAreReported) {
    AudioServer server;
    EXPECT_NE(server.load("/nonexistent.driver"), "");
    EXPECT_FALSE(server.loaded());
    std::uint32_t size = 0;
    // With no driver loaded, a size query reports kStatusBadObject.
    EXPECT_EQ(server.size(1, fourcc("dev#"), &size), kStatusBadObject);
}

}  // namespace
