/*
 * Drives one plug-in as a server would. load reads the identifier, executable and factory name
 * from Info.plist, registers the bundle, opens the module, calls the factory and passes the result
 * to attach, which asks for the driver interface and calls Initialize with this server's host
 * interface. The plug-in's callbacks find this server through the back pointer in the host block.
 * They record notices and change requests under recordMutex_ and use storage under storageMutex_.
 * perform_pending later carries out those requests on the controlling thread, stopping and
 * restarting IO as many times as start_io and stop_io counted. The property helpers pass 0 as the
 * client process and return kStatusBadObject while nothing is loaded.
 */
#include "AudioServerHost.h"

#include <dlfcn.h>

#include <utility>

namespace audiohost {

using namespace audiodrv;

AudioServer::AudioServer() {
    // iface is the first member of HostBlock, so the HostRef handed to the plug-in (the address of
    // iface) is also the address of the whole block. from depends on that to reach self.
    block_.iface = {PropertiesChanged, CopyFromStorage, WriteToStorage, DeleteFromStorage,
                    RequestDeviceConfigurationChange};
    block_.self = this;
}

AudioServer::~AudioServer() {
    // The driver is released before storage is emptied, so anything it stores while being released
    // is still released by storage_clear.
    unload();
    storage_clear();
}

// This is valid only for a HostRef that came from host(); any other pointer would be read as a
// HostBlock.
AudioServer& AudioServer::from(HostRef host) { return *reinterpret_cast<const HostBlock*>(host)->self; }

std::string AudioServer::load(const std::string& bundlePath) {
    if (loaded()) return "a plug-in is already loaded";
    std::string identifier = pl::bundle_info_string(bundlePath, "CFBundleIdentifier");
    std::string executable = pl::bundle_info_string(bundlePath, "CFBundleExecutable");
    // The factories dictionary maps a factory UUID to its function: the first string after the key is the name.
    std::string factoryName = pl::bundle_info_string(bundlePath, "CFPlugInFactories");
    if (identifier.empty() || executable.empty() || factoryName.empty())
        return bundlePath + ": Info.plist lacks the identifier, the executable or the factory";
    // The bundle is registered before the module opens, so code in the factory or in Initialize
    // can already find it through bundle_get_with_id.
    pl::bundle_register(identifier, bundlePath);

    std::string modulePath = bundlePath + "/Contents/MacOS/" + executable;
    // RTLD_NOW resolves every symbol while opening, so a missing symbol fails here rather than at
    // its first call. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    module_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) return std::string("cannot open the module: ") + dlerror();
    // Every failure after the module opened goes through fail, which closes the module and clears
    // module_, so nothing is left loaded.
    auto fail = [&](std::string what) {
        dlclose(std::exchange(module_, nullptr));
        return what;
    };
    auto factory = reinterpret_cast<FactoryFunction>(dlsym(module_, factoryName.c_str()));
    if (factory == nullptr) return fail("the module has no factory " + factoryName);
    // The first argument is null. The result is the plug-in reference that attach dereferences
    // twice to reach its function table.
    void* reference = factory(nullptr, pl::uuid_const(kServerPlugInTypeUUID));
    if (reference == nullptr) return fail("the factory made no server plug-in");
    bundlePath_ = bundlePath;
    std::string error = attach(reference);
    // When Initialize fails, attach has already unloaded and closed the module, leaving module_
    // null. When the interface query fails the module is still open, and it is closed here.
    if (!error.empty() && module_ != nullptr) fail({});
    return error;
}

std::string AudioServer::attach(void* reference) {
    if (loaded()) return "a plug-in is already loaded";
    void* driver = nullptr;
    // The reference points to a pointer to the interface table, so it is dereferenced twice to
    // call QueryInterface.
    HResult r = (*static_cast<DriverInterface**>(reference))->QueryInterface(reference, kDriverInterfaceUUID, &driver);
    if (r != 0 || driver == nullptr) return "the plug-in has no driver interface";
    driver_ = static_cast<DriverRef>(driver);
    // driver_ is set first so that loaded() is true, which lets unload release the driver and
    // close any module when Initialize fails.
    if (Status s = ops().Initialize(driver_, host()); s != kStatusOK) {
        unload();
        return "Initialize failed with " + std::to_string(s);
    }
    return {};
}

void AudioServer::unload() {
    if (!loaded()) return;
    // Queued work may call into the module and its functions' code lives there.
    pl::queue_flush_and_drop_delayed();
    ops().Release(driver_);
    driver_ = nullptr;
    // The IO counts and the pending requests, with their info pointers, belong to the released
    // driver. Notices and storage are kept.
    ioStarts_.clear();
    {
        std::lock_guard lock(recordMutex_);
        pending_.clear();
    }
    if (module_ != nullptr) dlclose(std::exchange(module_, nullptr));
}

std::string AudioServer::reload() {
    std::string path = bundlePath_;
    // Storage survives the unload, and load reads Info.plist again, so a rebuilt bundle at the
    // same path is picked up with its stored values intact.
    unload();
    return load(path);
}

// ---- Storage -----------------------------------------------------------------------------------------------------

void AudioServer::storage_set(const std::string& key, pl::ObjRef value) {
    pl::ObjRef old = nullptr;
    {
        std::lock_guard lock(storageMutex_);
        auto it = storage_.find(key);
        if (it != storage_.end()) {
            old = it->second;
            storage_.erase(it);
        }
        if (value != nullptr) storage_.emplace(key, pl::retain(value));
    }
    // The old value is released only after the lock is dropped, so the release never runs while
    // storageMutex_ is held. Passing a null value just removes the key.
    pl::release(old);
}

pl::ObjRef AudioServer::storage_copy(const std::string& key) const {
    std::lock_guard lock(storageMutex_);
    auto it = storage_.find(key);
    // The value is retained under the lock, so a concurrent storage_set cannot release it between
    // the lookup and the retain.
    return it != storage_.end() ? pl::retain(it->second) : nullptr;
}

void AudioServer::storage_clear() {
    std::map<std::string, pl::ObjRef> old;
    {
        std::lock_guard lock(storageMutex_);
        // Swapping empties the map under the lock, and the releases then run outside it.
        old.swap(storage_);
    }
    for (auto& [key, value] : old) pl::release(value);
}

// ---- Host interface (called by the plug-in; none of these calls back into it) -----------------------------------

Status AudioServer::PropertiesChanged(HostRef host, ObjectID object, std::uint32_t n,
                                      const PropertyAddress* addresses) {
    // n of zero is accepted even with null addresses; the range is then empty.
    if (n > 0 && addresses == nullptr) return kStatusIllegalOperation;
    AudioServer& self = from(host);
    std::lock_guard lock(self.recordMutex_);
    self.notices_.push_back(
        {std::this_thread::get_id(), object, std::vector<PropertyAddress>(addresses, addresses + n)});
    return kStatusOK;
}

Status AudioServer::CopyFromStorage(HostRef host, pl::ObjRef key, pl::ObjRef* outValue) {
    // Keys are matched by their UTF-8 text. An absent key gives null and still reports kStatusOK.
    if (!pl::is_kind(key, pl::Kind::String) || outValue == nullptr) return kStatusIllegalOperation;
    *outValue = from(host).storage_copy(pl::str_utf8(key));
    return kStatusOK;
}

Status AudioServer::WriteToStorage(HostRef host, pl::ObjRef key, pl::ObjRef value) {
    // A null value is refused here; removal goes only through DeleteFromStorage.
    if (!pl::is_kind(key, pl::Kind::String) || value == nullptr) return kStatusIllegalOperation;
    from(host).storage_set(pl::str_utf8(key), value);
    return kStatusOK;
}

Status AudioServer::DeleteFromStorage(HostRef host, pl::ObjRef key) {
    if (!pl::is_kind(key, pl::Kind::String)) return kStatusIllegalOperation;
    from(host).storage_set(pl::str_utf8(key), nullptr);
    return kStatusOK;
}

Status AudioServer::RequestDeviceConfigurationChange(HostRef host, ObjectID device, std::uint64_t action, void* info) {
    AudioServer& self = from(host);
    std::lock_guard lock(self.recordMutex_);
    // The request is only recorded here. Nothing is performed until perform_pending, which passes
    // info back unchanged.
    self.pending_.push_back({device, action, info});
    return kStatusOK;
}

std::vector<AudioServer::Notice> AudioServer::notices() const {
    std::lock_guard lock(recordMutex_);
    return notices_;
}

void AudioServer::clear_notices() {
    std::lock_guard lock(recordMutex_);
    notices_.clear();
}

std::vector<AudioServer::ChangeRequest> AudioServer::pending_changes() const {
    std::lock_guard lock(recordMutex_);
    return pending_;
}

// ---- Configuration changes and IO --------------------------------------------------------------------------------

std::vector<Status> AudioServer::perform_pending() {
    std::vector<ChangeRequest> requests;
    {
        std::lock_guard lock(recordMutex_);
        // Requests made while these are being performed go into the now-empty pending_ and wait
        // for the next call.
        requests.swap(pending_);
    }
    std::vector<Status> results;
    // While unloaded, the requests already taken are dropped and no statuses are returned.
    if (!loaded()) return results;
    for (const ChangeRequest& r : requests) {
        // operator[] inserts 0 for a device that has never started, so that device gets no stop or
        // start. A device started twice gets two StopIO calls, the change, then two StartIO calls,
        // all with client 0.
        std::uint32_t starts = ioStarts_[r.device];
        for (std::uint32_t i = 0; i < starts; ++i) ops().StopIO(driver_, r.device, 0);
        results.push_back(ops().PerformDeviceConfigurationChange(driver_, r.device, r.action, r.info));
        for (std::uint32_t i = 0; i < starts; ++i) ops().StartIO(driver_, r.device, 0);
    }
    return results;
}

Status AudioServer::start_io(ObjectID device, std::uint32_t client) {
    if (!loaded()) return kStatusBadObject;
    Status s = ops().StartIO(driver_, device, client);
    // A start is counted only when the driver accepted it.
    if (s == kStatusOK) ++ioStarts_[device];
    return s;
}

Status AudioServer::stop_io(ObjectID device, std::uint32_t client) {
    if (!loaded()) return kStatusBadObject;
    Status s = ops().StopIO(driver_, device, client);
    // The count never drops below zero, even when stops outnumber starts.
    if (s == kStatusOK && ioStarts_[device] > 0) --ioStarts_[device];
    return s;
}

// ---- Property helpers --------------------------------------------------------------------------------------------

bool AudioServer::has(ObjectID object, std::uint32_t selector, std::uint32_t scope) const {
    if (!loaded()) return false;
    PropertyAddress a = address(selector, scope);
    return ops().HasProperty(driver_, object, 0, &a) != 0;
}

Status AudioServer::settable(ObjectID object, std::uint32_t selector, bool* out, std::uint32_t scope) const {
    if (!loaded()) return kStatusBadObject;
    PropertyAddress a = address(selector, scope);
    Bool8 flag = 0;
    Status s = ops().IsPropertySettable(driver_, object, 0, &a, &flag);
    *out = flag != 0;
    return s;
}

Status AudioServer::size(ObjectID object, std::uint32_t selector, std::uint32_t* out, std::uint32_t scope,
                         std::uint32_t qualifierSize, const void* qualifier) const {
    if (!loaded()) return kStatusBadObject;
    PropertyAddress a = address(selector, scope);
    return ops().GetPropertyDataSize(driver_, object, 0, &a, qualifierSize, qualifier, out);
}

Status AudioServer::read(ObjectID object, const PropertyAddress& a, std::uint32_t qualifierSize, const void* qualifier,
                         std::uint32_t dataSize, std::uint32_t* outSize, void* out) const {
    if (!loaded()) return kStatusBadObject;
    return ops().GetPropertyData(driver_, object, 0, &a, qualifierSize, qualifier, dataSize, outSize, out);
}

Status AudioServer::write(ObjectID object, const PropertyAddress& a, std::uint32_t dataSize, const void* data) const {
    if (!loaded()) return kStatusBadObject;
    return ops().SetPropertyData(driver_, object, 0, &a, 0, nullptr, dataSize, data);
}

Status AudioServer::get_list(ObjectID object, std::uint32_t selector, std::vector<std::uint32_t>* out,
                             std::uint32_t scope) const {
    std::uint32_t bytes = 0;
    if (Status s = size(object, selector, &bytes, scope); s != kStatusOK) return s;
    // One spare element is added. For 0 bytes this gives 1 element, so data() is valid; for 12
    // bytes it gives 4 elements, but only 12 bytes are offered as dataSize.
    std::vector<std::uint32_t> items(bytes / sizeof(std::uint32_t) + 1);  // never empty: a valid data pointer
    std::uint32_t got = 0;
    Status s = read(object, address(selector, scope), 0, nullptr, bytes, &got, items.data());
    if (s != kStatusOK) return s;
    // The result is trimmed to the whole items actually written, which drops the spare element and
    // any partial trailing bytes.
    items.resize(got / sizeof(std::uint32_t));
    *out = std::move(items);
    return kStatusOK;
}

Status AudioServer::get_string(ObjectID object, std::uint32_t selector, std::string* out, std::uint32_t scope) const {
    pl::ObjRef text = nullptr;
    // get reads a pointer-sized reference, which belongs to this method and is released on both
    // paths below.
    if (Status s = get(object, selector, &text, scope); s != kStatusOK) return s;
    if (!pl::is_kind(text, pl::Kind::String)) {
        pl::release(text);
        return kStatusUnsupportedFormat;
    }
    *out = pl::str_utf8(text);
    pl::release(text);
    return kStatusOK;
}

Status AudioServer::translate_uid(std::uint32_t selector, const std::string& uid, ObjectID* out) const {
    pl::ObjRef text = pl::str_create(uid);
    // The qualifier is the address of the string reference, so its size is the size of a pointer.
    // The string is released once the call returns.
    Status s = get(kObjectPlugIn, selector, out, kScopeGlobal, sizeof text, &text);
    pl::release(text);
    return s;
}

Status AudioServer::published_devices(std::vector<DeviceInfo>* out) const {
    std::vector<std::uint32_t> ids;
    // Any failed read stops the whole listing and leaves out untouched.
    if (Status s = get_list(kObjectPlugIn, sel::kDeviceList, &ids); s != kStatusOK) return s;
    std::vector<DeviceInfo> devices;
    for (ObjectID id : ids) {
        DeviceInfo d{id, {}, {}, false};
        std::uint32_t hidden = 0;
        if (Status s = get_string(id, sel::kName, &d.name); s != kStatusOK) return s;
        if (Status s = get_string(id, sel::kDeviceUID, &d.uid); s != kStatusOK) return s;
        if (Status s = get(id, sel::kIsHidden, &hidden); s != kStatusOK) return s;
        d.hidden = hidden != 0;
        devices.push_back(std::move(d));
    }
    *out = std::move(devices);
    return kStatusOK;
}

}  // namespace audiohost
