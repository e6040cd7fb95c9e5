// The audio server's side of a plug-in: loads a plug-in bundle's module, creates and initialises its driver, serves
// the host interface (records every properties-changed call, keeps plug-in storage across reloads, queues the
// configuration changes the plug-in asks for and performs them as a server does) and reads and writes properties
// through typed helpers.
//
// Threads: load, unload, perform_pending, start_io and stop_io belong to one controlling thread; the property helpers
// and the recorded notices and requests may be used from any thread while a driver is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioDriverInterface.h"

namespace audiohost {

using audiodrv::ObjectID;
using audiodrv::PropertyAddress;
using audiodrv::Status;

class AudioServer {
public:
    AudioServer();
    ~AudioServer();  // unloads
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // Loads the bundle at `bundlePath` (the .driver folder): registers it under the identifier of its Info.plist,
    // opens the module Info.plist names, calls the factory it names for the server plug-in type, asks for the driver
    // interface and initialises it. Returns "" or what failed.
    std::string load(const std::string& bundlePath);
    // Drives a plug-in linked into this process, given its factory's driver reference: the same interface query and
    // initialisation as load, and no module to close.
    std::string attach(void* driverReference);
    // Runs or waits for the global queue's due work, drops its delayed work (it points into the module), releases the
    // driver and closes the module. Storage and recorded notices stay.
    void unload();
    std::string reload();
    bool loaded() const { return driver_ != nullptr; }
    audiodrv::DriverRef driver() const { return driver_; }
    audiodrv::HostRef host() const { return &block_.iface; }
    const std::string& bundle_path() const { return bundlePath_; }

    // ---- Storage (kept across reloads) --------------------------------------------------------------------------
    void storage_set(const std::string& key, pl::ObjRef value);  // retains; null removes
    pl::ObjRef storage_copy(const std::string& key) const;       // a new reference, or null
    void storage_clear();

    // ---- Properties-changed calls -------------------------------------------------------------------------------
    struct Notice {
        std::thread::id thread;
        ObjectID object;
        std::vector<PropertyAddress> addresses;
    };
    std::vector<Notice> notices() const;
    void clear_notices();

    // ---- Configuration changes ----------------------------------------------------------------------------------
    struct ChangeRequest {
        ObjectID device;
        std::uint64_t action;
        void* info;
    };
    std::vector<ChangeRequest> pending_changes() const;
    // Performs the queued requests in order and returns their statuses. IO running on the device named is stopped
    // for the change and started again after it, as many times as it was started.
    std::vector<Status> perform_pending();

    // IO starts and stops as the server makes them, counted per device for perform_pending.
    Status start_io(ObjectID device, std::uint32_t client = 0);
    Status stop_io(ObjectID device, std::uint32_t client = 0);

    // ---- Typed property helpers ---------------------------------------------------------------------------------
    static PropertyAddress address(std::uint32_t selector, std::uint32_t scope = audiodrv::kScopeGlobal,
                                   std::uint32_t element = audiodrv::kElementMain) {
        return {selector, scope, element};
    }
    bool has(ObjectID object, std::uint32_t selector, std::uint32_t scope = audiodrv::kScopeGlobal) const;
    Status settable(ObjectID object, std::uint32_t selector, bool* out,
                    std::uint32_t scope = audiodrv::kScopeGlobal) const;
    Status size(ObjectID object, std::uint32_t selector, std::uint32_t* out,
                std::uint32_t scope = audiodrv::kScopeGlobal, std::uint32_t qualifierSize = 0,
                const void* qualifier = nullptr) const;
    // Raw read: the status and, on success, the bytes written.
    Status read(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize, const void* qualifier,
                std::uint32_t dataSize, std::uint32_t* outSize, void* out) const;
    Status write(ObjectID object, const PropertyAddress& address, std::uint32_t dataSize, const void* data) const;

    // One fixed-size value; a reply of another size is '!siz'.
    template <typename T>
    Status get(ObjectID object, std::uint32_t selector, T* out, std::uint32_t scope = audiodrv::kScopeGlobal,
               std::uint32_t qualifierSize = 0, const void* qualifier = nullptr) const {
        std::uint32_t got = 0;
        Status s = read(object, address(selector, scope), qualifierSize, qualifier, sizeof(T), &got, out);
        if (s == audiodrv::kStatusOK && got != sizeof(T)) return audiodrv::kStatusBadPropertySize;
        return s;
    }
    template <typename T>
    Status set(ObjectID object, std::uint32_t selector, const T& value,
               std::uint32_t scope = audiodrv::kScopeGlobal) const {
        return write(object, address(selector, scope), sizeof(T), &value);
    }
    // A list of 32-bit items: its size first, then its items.
    Status get_list(ObjectID object, std::uint32_t selector, std::vector<std::uint32_t>* out,
                    std::uint32_t scope = audiodrv::kScopeGlobal) const;
    // A string property, converted to UTF-8; the reference handed out is released here.
    Status get_string(ObjectID object, std::uint32_t selector, std::string* out,
                      std::uint32_t scope = audiodrv::kScopeGlobal) const;
    // The plug-in's translation of a UID text ('uidd' to a device, 'uidb' to a box); 0 when nothing has it.
    Status translate_uid(std::uint32_t selector, const std::string& uid, ObjectID* out) const;

    // The devices the plug-in object lists, with the name, unique identifier and hidden flag each publishes.
    struct DeviceInfo {
        ObjectID id;
        std::string name;
        std::string uid;
        bool hidden;
    };
    Status published_devices(std::vector<DeviceInfo>* out) const;

private:
    struct HostBlock {
        audiodrv::HostInterface iface;
        AudioServer* self;
    };
    static AudioServer& from(audiodrv::HostRef host);
    static Status PropertiesChanged(audiodrv::HostRef host, ObjectID object, std::uint32_t n,
                                    const PropertyAddress* addresses);
    static Status CopyFromStorage(audiodrv::HostRef host, pl::ObjRef key, pl::ObjRef* outValue);
    static Status WriteToStorage(audiodrv::HostRef host, pl::ObjRef key, pl::ObjRef value);
    static Status DeleteFromStorage(audiodrv::HostRef host, pl::ObjRef key);
    static Status RequestDeviceConfigurationChange(audiodrv::HostRef host, ObjectID device, std::uint64_t action,
                                                   void* info);

    audiodrv::DriverInterface& ops() const { return **driver_; }

    HostBlock block_;
    std::string bundlePath_;
    void* module_ = nullptr;
    audiodrv::DriverRef driver_ = nullptr;
    std::map<ObjectID, std::uint32_t> ioStarts_;  // controlling thread only

    mutable std::mutex storageMutex_;
    std::map<std::string, pl::ObjRef> storage_;
    mutable std::mutex recordMutex_;
    std::vector<Notice> notices_;
    std::vector<ChangeRequest> pending_;
};

}  // namespace audiohost
