// The plug-in as the audio server sees it: the built bundle loaded through the server stand-in.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio-driver/AudioServerHost.h"

namespace {

using namespace audiodrv;
using audiohost::AudioServer;

// Fixed object ids: 1 plug-in, 2 box, 3 first device, 12 second device; the plug-in accepts only
// ids 1 to 12.
constexpr ObjectID kPlugIn = 1, kBox = 2, kDevice = 3, kDevice2 = 12;
constexpr std::uint32_t kGlob = kScopeGlobal;
// The storage key the tests seed and read to check the acquired flag that survives reloads.
const char* const kAcquiredKey = "box acquired";

std::string bundle_path() {
    // An unset variable gives an empty path, which the SetUp load then has to reject for the test
    // to stop.
    const char* path = std::getenv("STRAVIK_AUDIO_BUNDLE");
    return path != nullptr ? path : "";
}

class PlugIn : public ::testing::Test {
protected:
    void SetUp() override {
        // Virtual time lets delayed reports run only when a test advances the clock, so timing
        // checks are exact.
        pl::virtual_time_enable(1'000'000);
        ASSERT_EQ(server.load(bundle_path()), "");
        // Taken after the load, so leak checks compare against the objects the freshly loaded
        // module already holds.
        live = pl::live_objects();
    }
    void TearDown() override {
        server.unload();
        // Clearing storage keeps one test's acquired flag from reaching the next test's load.
        server.storage_clear();
        pl::virtual_time_disable();
    }

    // The driver reference points at the table pointer, hence the double dereference.
    DriverInterface& ops() { return **server.driver(); }
    std::vector<std::uint32_t> list(ObjectID object, std::uint32_t selector) {
        std::vector<std::uint32_t> items;
        // EXPECT rather than ASSERT so a failed read still returns the (possibly empty) list for
        // the caller's own comparison.
        EXPECT_EQ(server.get_list(object, selector, &items), kStatusOK);
        return items;
    }
    std::vector<AudioServer::Notice> notices_of(ObjectID object) {
        std::vector<AudioServer::Notice> found;
        for (auto& n : server.notices())
            if (n.object == object) found.push_back(n);
        return found;
    }
    // Every notice the plug-in sends must use the global scope and element 0; only the selectors
    // vary.
    static std::vector<std::uint32_t> selectors(const AudioServer::Notice& n) {
        std::vector<std::uint32_t> s;
        for (auto& a : n.addresses) {
            EXPECT_EQ(a.scope, kGlob);
            EXPECT_EQ(a.element, 0u);
            s.push_back(a.selector);
        }
        return s;
    }

    AudioServer server;
    std::size_t live = 0;
};

TEST_F(PlugIn, FactoryQueryInterfaceAndReferenceCount) {
    std::string modulePath = bundle_path() + "/Contents/MacOS/StravikAudio";
    // RTLD_NOLOAD only finds the copy the server already loaded, so the factory looked up is the
    // one behind server.driver().
    void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto factory = reinterpret_cast<FactoryFunction>(dlsym(module, "Murmel_Create"));
    ASSERT_NE(factory, nullptr);
    void* driver = factory(nullptr, pl::uuid_const(kServerPlugInTypeUUID));
    EXPECT_EQ(driver, static_cast<void*>(server.driver()));
    // The factory accepts only the server plug-in type; the driver interface id, null and a plain
    // string all give null.
    EXPECT_EQ(factory(nullptr, pl::uuid_const(kDriverInterfaceUUID)), nullptr);
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    EXPECT_EQ(factory(nullptr, pl::str_const("443ABAB8-E7B3-491A-B985-BEB9187030DB")), nullptr);

    // The server's own QueryInterface made the count 1; the factory counts nothing.
    void* out = nullptr;
    // Counting: the server's query made 1, these two queries make 3, and the AddRef below makes 4.
    EXPECT_EQ(ops().QueryInterface(driver, kIUnknownUUID, &out), 0);
    EXPECT_EQ(out, driver);
    EXPECT_EQ(ops().QueryInterface(driver, kDriverInterfaceUUID, &out), 0);
    EXPECT_EQ(ops().AddRef(driver), 4u);
    out = nullptr;
    // An unknown interface leaves out as it was, here null.
    EXPECT_EQ(ops().QueryInterface(driver, kServerPlugInTypeUUID, &out), kHResultNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ops().QueryInterface(driver, kIUnknownUUID, nullptr), kStatusIllegalOperation);
    int other = 0;
    EXPECT_EQ(ops().QueryInterface(&other, kIUnknownUUID, &out), kStatusBadObject);
    EXPECT_EQ(ops().AddRef(&other), 0u);
    EXPECT_EQ(ops().Release(&other), 0u);
    // Four releases bring the count to 0, and a fifth stays at 0 instead of wrapping.
    for (std::uint32_t expected : {3u, 2u, 1u, 0u, 0u}) EXPECT_EQ(ops().Release(driver), expected);
    // Restores the reference the server will release itself when it unloads the module.
    EXPECT_EQ(ops().AddRef(driver), 1u);  // the server's reference again, released by unload
    dlclose(module);
}

TEST_F(PlugIn, LifeCycleOperationsRefuseWhatTheyDoNotServe) {
    DriverRef d = server.driver();
    int other = 0;
    DriverRef wrong = reinterpret_cast<DriverRef>(&other);
    // A null host is refused before the host is stored, so the server's own initialization is
    // kept.
    EXPECT_EQ(ops().Initialize(d, nullptr), kStatusIllegalOperation);
    EXPECT_EQ(ops().Initialize(wrong, server.host()), kStatusBadObject);
    ObjectID created = 0;
    EXPECT_EQ(ops().CreateDevice(d, nullptr, nullptr, &created), kStatusUnsupportedOperation);
    EXPECT_EQ(ops().DestroyDevice(d, kDevice), kStatusUnsupportedOperation);
    // Ids 4 and 11 lie inside 1 to 12 but are not devices, so the device operations refuse them as
    // well.
    for (ObjectID object : {0u, 1u, 2u, 3u, 4u, 11u, 12u, 13u}) {
        Status expected = (object == kDevice || object == kDevice2) ? kStatusOK : kStatusBadObject;
        EXPECT_EQ(ops().AddDeviceClient(d, object, nullptr), expected) << object;
        EXPECT_EQ(ops().RemoveDeviceClient(d, object, nullptr), expected) << object;
        EXPECT_EQ(ops().AbortDeviceConfigurationChange(d, object, 1, nullptr), expected) << object;
        // Action 99 is not one the plug-in knows, so it succeeds on a device and changes nothing.
        EXPECT_EQ(ops().PerformDeviceConfigurationChange(d, object, 99, nullptr), expected) << object;
    }
    EXPECT_EQ(ops().AddDeviceClient(wrong, kDevice, nullptr), kStatusBadObject);
    // No rate was ever requested: the rate change has nothing to apply.
    EXPECT_EQ(ops().PerformDeviceConfigurationChange(d, kDevice, 1, nullptr), kStatusBadObject);
}

// What the plug-in object and the box answer, property by property.
TEST_F(PlugIn, PlugInAndBoxPropertyTable) {
    using Value = std::variant<std::uint32_t, std::string, std::vector<std::uint32_t>>;
    // One row per property: the object, the selector, the size the server is told, the expected
    // value and whether writes are accepted.
    struct Row {
        ObjectID object;
        std::uint32_t selector;
        std::uint32_t size;
        Value value;
        bool settable;
    };
    using L = std::vector<std::uint32_t>;
    // Words are 4 bytes, references 8, lists 4 per id; device lists are full because a fresh load
    // starts with the box acquired.
    const std::vector<Row> rows = {
        {kPlugIn, fourcc("bcls"), 4, fourcc("aobj"), false},
        {kPlugIn, fourcc("clas"), 4, fourcc("aplg"), false},
        {kPlugIn, fourcc("stdv"), 4, 0u, false},
        {kPlugIn, fourcc("ownd"), 8, L{2, 3}, false},
        {kPlugIn, fourcc("lmak"), 8, std::string("Apple Inc."), false},
        {kPlugIn, fourcc("box#"), 4, L{2}, false},
        {kPlugIn, fourcc("dev#"), 8, L{3, 12}, false},
        {kPlugIn, fourcc("rsrc"), 8, std::string(""), false},
        {kBox, fourcc("bcls"), 4, fourcc("aobj"), false},
        {kBox, fourcc("clas"), 4, fourcc("abox"), false},
        {kBox, fourcc("stdv"), 4, 1u, false},
        {kBox, fourcc("ownd"), 0, L{}, false},
        {kBox, fourcc("lnam"), 8, std::string("Murmel Box"), true},
        {kBox, fourcc("lmod"), 8, std::string("Null Model"), false},
        {kBox, fourcc("lmak"), 8, std::string("Apple Inc."), false},
        {kBox, fourcc("snum"), 8, std::string("00000001"), false},
        {kBox, fourcc("fwvn"), 8, std::string("1.0"), false},
        {kBox, fourcc("buid"), 8, std::string("StravikAudio2ch_UID"), false},
        {kBox, fourcc("tran"), 4, fourcc("virt"), false},
        {kBox, fourcc("bhau"), 4, 1u, false},
        {kBox, fourcc("bhvi"), 4, 0u, false},
        {kBox, fourcc("bhmi"), 4, 0u, false},
        {kBox, fourcc("bpro"), 4, 0u, false},
        {kBox, fourcc("bxof"), 4, 0u, false},
        {kBox, fourcc("bxon"), 4, 1u, true},
        {kBox, fourcc("iden"), 4, 0u, true},
        {kBox, fourcc("bdv#"), 8, L{3, 12}, false},
    };
    for (const Row& r : rows) {
        const std::uint32_t selector = r.selector;
        // Prints the selector as its four characters in the failure trace.
        const char text[] = {char(selector >> 24), char(selector >> 16), char(selector >> 8), char(selector), 0};
        SCOPED_TRACE(std::to_string(r.object) + " '" + text + "'");
        EXPECT_TRUE(server.has(r.object, selector));
        // Starts from the opposite answer so the check fails if the plug-in never writes the flag.
        bool settable = !r.settable;
        EXPECT_EQ(server.settable(r.object, selector, &settable), kStatusOK);
        EXPECT_EQ(settable, r.settable);
        // 99 matches no expected size, so an untouched output is caught.
        std::uint32_t size = 99;
        EXPECT_EQ(server.size(r.object, selector, &size), kStatusOK);
        EXPECT_EQ(size, r.size);
        if (auto* word = std::get_if<std::uint32_t>(&r.value)) {
            std::uint32_t got = 0;
            EXPECT_EQ(server.get(r.object, selector, &got), kStatusOK);
            EXPECT_EQ(got, *word);
            // A buffer one byte short of a value is refused.
            std::uint32_t outSize = 0;
            // A 3-byte buffer holds no whole word and must be refused.
            EXPECT_EQ(server.read(r.object, AudioServer::address(selector), 0, nullptr, 3, &outSize, &got),
                      kStatusBadPropertySize);
        } else if (auto* text = std::get_if<std::string>(&r.value)) {
            std::string got;
            EXPECT_EQ(server.get_string(r.object, selector, &got), kStatusOK);
            EXPECT_EQ(got, *text);
            pl::ObjRef ref = nullptr;
            std::uint32_t outSize = 0;
            // A 7-byte buffer is one byte short of a reference.
            EXPECT_EQ(server.read(r.object, AudioServer::address(selector), 0, nullptr, 7, &outSize, &ref),
                      kStatusBadPropertySize);
        } else {
            EXPECT_EQ(list(r.object, selector), std::get<L>(r.value));
        }
        // Every property that is not settable refuses a write as unknown, and the value stays.
        if (!r.settable) {
            std::uint64_t junk = 0;
            // The plug-in object refuses all writes, and the box's read-only selectors fall to its
            // default case, both as unknown.
            EXPECT_EQ(server.write(r.object, AudioServer::address(selector), r.size, &junk), kStatusUnknownProperty);
        }
    }
    EXPECT_EQ(pl::live_objects(), live) << "every string handed out was released by the helpers";

    // Lists are cut to the whole items that fit; the box's device list refuses a buffer that holds none.
    std::uint32_t items[2] = {0, 0};
    std::uint32_t outSize = 99;
    // 7 bytes hold one whole id, so the answer is cut to the first device with outSize 4.
    EXPECT_EQ(server.read(kPlugIn, AudioServer::address(sel::kDeviceList), 0, nullptr, 7, &outSize, items), kStatusOK);
    EXPECT_EQ(outSize, 4u);
    EXPECT_EQ(items[0], kDevice);
    // 3 bytes hold no id; the plug-in's lists answer OK with nothing written.
    EXPECT_EQ(server.read(kPlugIn, AudioServer::address(sel::kOwnedObjects), 0, nullptr, 3, &outSize, items),
              kStatusOK);
    EXPECT_EQ(outSize, 0u);
    EXPECT_EQ(server.read(kBox, AudioServer::address(sel::kBoxDeviceList), 0, nullptr, 3, &outSize, items),
              kStatusBadPropertySize);
    // 5 bytes fit one device, so the box answers with 4 bytes.
    EXPECT_EQ(server.read(kBox, AudioServer::address(sel::kBoxDeviceList), 0, nullptr, 5, &outSize, items), kStatusOK);
    EXPECT_EQ(outSize, 4u);
}

// The general rules: a wrong driver, an object outside 1 to 12, a missing pointer, a selector the object lacks.
TEST_F(PlugIn, ErrorsLeaveTheStateAlone) {
    DriverRef d = server.driver();
    int other = 0;
    DriverRef wrong = reinterpret_cast<DriverRef>(&other);
    PropertyAddress name = AudioServer::address(sel::kName);
    PropertyAddress unknown = AudioServer::address(fourcc("zzzz"));
    Bool8 flag = 0;
    std::uint32_t size = 0;
    std::uint64_t data = 0;
    struct Case {
        DriverRef driver;
        ObjectID object;
        const PropertyAddress* address;
        bool nullOut;
        Status expected;
    };
    // Each case fails the same way for the settable, size, get and set entry points; nullOut nulls
    // each one's output or data pointer.
    const std::vector<Case> cases = {
        {wrong, kBox, &name, false, kStatusBadObject},
        {d, 0, &name, false, kStatusBadObject},
        {d, 13, &name, false, kStatusBadObject},
        {d, kBox, nullptr, false, kStatusIllegalOperation},
        {d, kBox, &name, true, kStatusIllegalOperation},
        {d, kBox, &unknown, false, kStatusUnknownProperty},
        {d, kPlugIn, &unknown, false, kStatusUnknownProperty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("object " + std::to_string(c.object) + " expected " + std::to_string(c.expected));
        void* out = c.nullOut ? nullptr : &data;
        EXPECT_EQ(ops().IsPropertySettable(c.driver, c.object, 0, c.address, c.nullOut ? nullptr : &flag), c.expected);
        EXPECT_EQ(ops().GetPropertyDataSize(c.driver, c.object, 0, c.address, 0, nullptr, c.nullOut ? nullptr : &size),
                  c.expected);
        EXPECT_EQ(ops().GetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, 8, &size, out), c.expected);
        EXPECT_EQ(ops().SetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, 8, out), c.expected);
        // HasProperty has no output pointer, so a nullOut case would find the name; unknown
        // selectors are checked separately below.
        if (c.expected != kStatusUnknownProperty && !c.nullOut) {
            EXPECT_FALSE(ops().HasProperty(c.driver, c.object, 0, c.address));
        }
    }
    // A null outDataSize alone is enough to refuse a read.
    EXPECT_EQ(ops().GetPropertyData(d, kBox, 0, &name, 0, nullptr, 8, nullptr, &data), kStatusIllegalOperation);
    EXPECT_FALSE(ops().HasProperty(d, kBox, 0, &unknown));

    // Writes of the wrong size, and a name that is not a string.
    std::uint32_t one = 1;
    pl::ObjRef notAString = pl::bool_true();
    pl::ObjRef none = nullptr;
    // The acquired flag takes exactly 4 bytes; an 8-byte write is refused before the value is
    // looked at.
    EXPECT_EQ(server.write(kBox, AudioServer::address(sel::kAcquired), 8, &data), kStatusBadPropertySize);
    EXPECT_EQ(server.write(kBox, AudioServer::address(sel::kName), 4, &one), kStatusBadPropertySize);
    // A boolean and a null reference are both refused as names, and the name stays as loaded.
    EXPECT_EQ(server.set(kBox, sel::kName, notAString), kStatusIllegalOperation);
    EXPECT_EQ(server.set(kBox, sel::kName, none), kStatusIllegalOperation);

    std::string boxName;
    EXPECT_EQ(server.get_string(kBox, sel::kName, &boxName), kStatusOK);
    EXPECT_EQ(boxName, "Murmel Box");
    EXPECT_EQ(list(kPlugIn, sel::kDeviceList), (std::vector<std::uint32_t>{3, 12}));
    // None of the refused calls sent a notice or wrote the acquired flag to storage.
    EXPECT_TRUE(server.notices().empty());
    pl::ObjRef stored = server.storage_copy(kAcquiredKey);
    EXPECT_EQ(stored, nullptr);
}

TEST_F(PlugIn, UIDTranslation) {
    struct Case {
        const char* uid;
        ObjectID box;
        ObjectID device;
    };
    // UIDs must match exactly: a change of case, another UID or an empty string translates to 0
    // for both.
    for (const Case& c : std::vector<Case>{{"StravikAudio2ch_UID", kBox, kDevice},
                                           {"StravikAudio2ch_2_UID", 0, kDevice2},
                                           {"stravikaudio2ch_uid", 0, 0},
                                           {"StravikAudio2ch_ModelUID", 0, 0},
                                           {"", 0, 0}}) {
        ObjectID box = 99, device = 99;
        EXPECT_EQ(server.translate_uid(sel::kTranslateUIDToBox, c.uid, &box), kStatusOK) << c.uid;
        EXPECT_EQ(server.translate_uid(sel::kTranslateUIDToDevice, c.uid, &device), kStatusOK) << c.uid;
        EXPECT_EQ(box, c.box) << c.uid;
        EXPECT_EQ(device, c.device) << c.uid;
    }
    // The qualifier is exactly one reference; a null or foreign reference names nothing.
    ObjectID out = 99;
    pl::ObjRef uid = pl::str_const("StravikAudio2ch_UID");
    // The qualifier must be exactly one 8-byte reference; 4 bytes or a null qualifier pointer are
    // refused.
    EXPECT_EQ(server.get(kPlugIn, sel::kTranslateUIDToDevice, &out, kGlob, 4, &uid), kStatusBadPropertySize);
    EXPECT_EQ(server.get(kPlugIn, sel::kTranslateUIDToDevice, &out, kGlob, 8, nullptr), kStatusBadPropertySize);
    // A null reference and a boolean are accepted as qualifiers but name no object.
    for (pl::ObjRef q : {pl::ObjRef(nullptr), pl::bool_true()}) {
        EXPECT_EQ(server.get(kPlugIn, sel::kTranslateUIDToDevice, &out, kGlob, 8, &q), kStatusOK);
        EXPECT_EQ(out, 0u);
    }
    EXPECT_EQ(pl::live_objects(), live);
}

TEST_F(PlugIn, AcquiredFlagIsStoredAndRestoredByTheNextLoad) {
    // Releasing the box stores the flag as a boolean, not a number.
    EXPECT_EQ(server.set(kBox, sel::kAcquired, std::uint32_t(0)), kStatusOK);
    pl::ObjRef stored = server.storage_copy(kAcquiredKey);
    ASSERT_TRUE(pl::is_kind(stored, pl::Kind::Boolean));
    EXPECT_FALSE(pl::bool_value(stored));
    pl::release(stored);

    auto expect_released = [&] {
        EXPECT_EQ(list(kPlugIn, sel::kDeviceList), std::vector<std::uint32_t>{});
        EXPECT_EQ(list(kPlugIn, sel::kOwnedObjects), std::vector<std::uint32_t>{kBox});
        std::uint32_t size = 99, outSize = 99, item = 0;
        // Size 0 and a 0-byte read both succeed, because the released box answers its empty list
        // before checking the buffer.
        EXPECT_EQ(server.size(kBox, sel::kBoxDeviceList, &size), kStatusOK);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(server.read(kBox, AudioServer::address(sel::kBoxDeviceList), 0, nullptr, 0, &outSize, &item),
                  kStatusOK);
        EXPECT_EQ(outSize, 0u);
        std::uint32_t acquired = 1;
        EXPECT_EQ(server.get(kBox, sel::kAcquired, &acquired), kStatusOK);
        EXPECT_EQ(acquired, 0u);
    };
    expect_released();

    // The box reports on the writer's thread at once; the plug-in's device list later, from the queue.
    auto box = notices_of(kBox);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(selectors(box[0]), (std::vector<std::uint32_t>{sel::kAcquired, sel::kBoxDeviceList}));
    EXPECT_EQ(box[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(notices_of(kPlugIn).empty());
    // Running the ready queue delivers the plug-in's queued device-list notice.
    pl::queue_run_ready();
    auto plugIn = notices_of(kPlugIn);
    ASSERT_EQ(plugIn.size(), 1u);
    EXPECT_EQ(selectors(plugIn[0]), std::vector<std::uint32_t>{sel::kDeviceList});

    // The same value again changes and reports nothing.
    server.clear_notices();
    // Writing the flag it already has sends nothing, either at once or from the queue.
    EXPECT_EQ(server.set(kBox, sel::kAcquired, std::uint32_t(0)), kStatusOK);
    pl::queue_run_ready();
    EXPECT_TRUE(server.notices().empty());

    // The reload reads the stored false back, so the box is released again without any write.
    ASSERT_EQ(server.reload(), "");
    expect_released();
    // 7 is non-zero and therefore acquires the box.
    EXPECT_EQ(server.set(kBox, sel::kAcquired, std::uint32_t(7)), kStatusOK);
    EXPECT_EQ(list(kPlugIn, sel::kDeviceList), (std::vector<std::uint32_t>{3, 12}));
    EXPECT_EQ(list(kBox, sel::kBoxDeviceList), (std::vector<std::uint32_t>{3, 12}));
    // Acquired owned objects are the box and the first device only.
    EXPECT_EQ(list(kPlugIn, sel::kOwnedObjects), (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(PlugIn, StoredNumbersCountAndOtherValuesAreIgnored) {
    struct Case {
        pl::ObjRef stored;
        std::uint32_t acquired;
    };
    pl::ObjRef zero = pl::num_create_i32(0), one = pl::num_create_i32(1), text = pl::str_create("false");
    // Numbers count as zero or non-zero; the text value is ignored, so that load reads 1, the
    // acquired state the table test sees after a fresh load.
    for (const Case& c : std::vector<Case>{{zero, 0}, {one, 1}, {text, 1}, {pl::bool_false(), 0}}) {
        server.storage_set(kAcquiredKey, c.stored);
        ASSERT_EQ(server.reload(), "");
        std::uint32_t acquired = 99;
        EXPECT_EQ(server.get(kBox, sel::kAcquired, &acquired), kStatusOK);
        EXPECT_EQ(acquired, c.acquired);
    }
    server.storage_clear();
    // Storage is cleared first so it no longer refers to these values when they are released.
    for (pl::ObjRef o : {zero, one, text}) pl::release(o);
}

TEST_F(PlugIn, BoxNameIsRetainedForEachReaderAndLivesInMemoryOnly) {
    pl::ObjRef first = pl::str_create("Studio Box");
    EXPECT_EQ(server.set(kBox, sel::kName, first), kStatusOK);
    // Releasing right after the write shows the plug-in retained the name itself.
    pl::release(first);  // the plug-in holds its own reference
    pl::ObjRef second = pl::str_create("Second Box");
    EXPECT_EQ(server.set(kBox, sel::kName, second), kStatusOK);
    pl::release(second);
    auto box = notices_of(kBox);
    // One notice per rename, each naming only the name selector.
    ASSERT_EQ(box.size(), 2u);
    EXPECT_EQ(selectors(box[1]), std::vector<std::uint32_t>{sel::kName});

    pl::ObjRef read = nullptr;
    // This read returns a reference the test owns and releases further down.
    ASSERT_EQ(server.get(kBox, sel::kName, &read), kStatusOK);
    EXPECT_EQ(pl::str_utf8(read), "Second Box");
    // A thousand reads of the name and the UID must leave no objects behind, checked by the count
    // below.
    for (int i = 0; i < 1000; ++i) {
        std::string name;
        ASSERT_EQ(server.get_string(kBox, sel::kName, &name), kStatusOK);
        ASSERT_EQ(server.get_string(kBox, sel::kBoxUID, &name), kStatusOK);
    }
    EXPECT_EQ(pl::live_objects(), live + 1);  // the name: the plug-in's reference and ours
    pl::release(read);
    // The reload drops the written name and starts again from the default.
    ASSERT_EQ(server.reload(), "");
    std::string name;
    EXPECT_EQ(server.get_string(kBox, sel::kName, &name), kStatusOK);
    EXPECT_EQ(name, "Murmel Box");
    EXPECT_EQ(pl::live_objects(), live) << "the written name was freed with the module's state";
}

TEST_F(PlugIn, IdentifyLogsAtOnceAndReportsTwoSecondsLater) {
    std::vector<std::string> lines;
    pl::log_set_sink([&](std::string_view line) { lines.emplace_back(line); });
    const std::string notice = "The identify property has been set on the Box implemented by the Murmel driver.";

    std::uint16_t shortValue = 1;
    // A 2-byte identify write is refused but the notice is still logged, and no report follows
    // even three seconds on.
    EXPECT_EQ(server.write(kBox, AudioServer::address(sel::kIdentify), 2, &shortValue), kStatusBadPropertySize);
    EXPECT_EQ(lines, std::vector<std::string>{notice});
    pl::virtual_time_advance(3'000'000'000);
    EXPECT_TRUE(server.notices().empty());

    EXPECT_EQ(server.set(kBox, sel::kIdentify, std::uint32_t(1)), kStatusOK);
    EXPECT_EQ(lines.size(), 2u);
    // 1.9 seconds after a good write nothing has been reported; the report arrives at exactly two
    // seconds.
    pl::virtual_time_advance(1'900'000'000);
    EXPECT_TRUE(server.notices().empty());
    pl::virtual_time_advance(100'000'000);
    auto box = notices_of(kBox);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(selectors(box[0]), std::vector<std::uint32_t>{sel::kIdentify});
    std::uint32_t value = 9;
    // Identify always reads 0, even just after its report.
    EXPECT_EQ(server.get(kBox, sel::kIdentify, &value), kStatusOK);
    EXPECT_EQ(value, 0u);

    // A report still waiting when the module goes is dropped with it.
    EXPECT_EQ(server.set(kBox, sel::kIdentify, std::uint32_t(1)), kStatusOK);
    server.unload();
    // Unloading left no queued work behind.
    EXPECT_EQ(pl::queue_pending(), 0u);
    pl::log_set_sink({});
}

// Unloading really unloads: the next load starts from fresh state, and no object is left behind.
TEST_F(PlugIn, HundredLoadCyclesStartFresh) {
    std::string modulePath = bundle_path() + "/Contents/MacOS/StravikAudio";
    for (int i = 0; i < 100; ++i) {
        pl::ObjRef name = pl::str_create("cycle " + std::to_string(i));
        ASSERT_EQ(server.set(kBox, sel::kName, name), kStatusOK);
        pl::release(name);
        ASSERT_EQ(server.set(kBox, sel::kIdentify, std::uint32_t(1)), kStatusOK);
        server.unload();
        // With RTLD_NOLOAD a null result shows the module really left the process.
        ASSERT_EQ(dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";
        ASSERT_EQ(server.load(bundle_path()), "");
        std::string got;
        ASSERT_EQ(server.get_string(kBox, sel::kName, &got), kStatusOK);
        ASSERT_EQ(got, "Murmel Box");
    }
    server.unload();
    // After the last unload no object at all is alive, not even the module's own strings.
    EXPECT_EQ(pl::live_objects(), 0u);
}

}  // namespace
