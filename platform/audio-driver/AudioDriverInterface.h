// The audio server's plug-in driver interface, as the server and a plug-in module speak it: scalars, the records
// passed on the property and IO paths, the driver's function table, the host interface the server hands to the
// driver, the UUIDs that name them and the status codes.
//
// Both sides are built from this header, so its layout only has to agree with itself; the sizes the records must have
// are pinned below.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "AudioPlatform.h"

namespace audiodrv {

using ObjectID = std::uint32_t;
using Status = std::int32_t;  // 0 is success
using HResult = std::int32_t;
using Bool8 = std::uint8_t;
using ObjRef = pl::ObjRef;

// A four-character code: the first character in the most significant byte.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
    // Each character goes through uint8_t before widening, so a character with its top bit set
    // cannot sign-extend into the higher bytes where char is signed. The terminating NUL, c[4], is
    // never read.
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
// Pins the byte order at compile time: the first character lands in the top byte and the last in
// the bottom one.
static_assert(fourcc("nope") == 0x6E6F7065);

// ---- Status codes ----------------------------------------------------------------------------------------------
constexpr Status kStatusOK = 0;
// Each error status is a four-character code read as a signed 32-bit value. All of them are
// nonzero, which lets callers test a returned Status directly, as in `if (Status s =
// read_written_value(...)) return s`.
constexpr Status kStatusBadObject = Status(fourcc("!obj"));
constexpr Status kStatusIllegalOperation = Status(fourcc("nope"));
constexpr Status kStatusUnknownProperty = Status(fourcc("who?"));
constexpr Status kStatusBadPropertySize = Status(fourcc("!siz"));
constexpr Status kStatusUnsupportedFormat = Status(fourcc("!dat"));
constexpr Status kStatusUnsupportedOperation = Status(fourcc("unop"));
constexpr Status kStatusUnspecified = Status(fourcc("what"));
constexpr Status kStatusBadDevice = Status(fourcc("!dev"));
// A COM-style result kept apart from Status; its top bit is set, so it is negative as an int32.
constexpr HResult kHResultNoInterface = HResult(0x80000004u);

// ---- Scopes, elements, classes and selectors ---------------------------------------------------------------------
constexpr std::uint32_t kScopeGlobal = fourcc("glob");
constexpr std::uint32_t kScopeInput = fourcc("inpt");
constexpr std::uint32_t kScopeOutput = fourcc("outp");
// Scope values go in PropertyAddress::scope and this element number in PropertyAddress::element.
constexpr std::uint32_t kElementMain = 0;

constexpr ObjectID kObjectUnknown = 0;
// These two IDs are fixed by the interface, so a driver's own devices, streams and controls must
// use other numbers.
constexpr ObjectID kObjectPlugIn = 1;  // the plug-in object of every driver

namespace cls {
// Class codes answer the base-class and class selectors: a stream answers kObject as its base
// class and kStream as its class.
constexpr std::uint32_t kObject = fourcc("aobj");
constexpr std::uint32_t kPlugIn = fourcc("aplg");
constexpr std::uint32_t kBox = fourcc("abox");
constexpr std::uint32_t kDevice = fourcc("adev");
constexpr std::uint32_t kStream = fourcc("astr");
constexpr std::uint32_t kLevelControl = fourcc("levl");
constexpr std::uint32_t kVolumeControl = fourcc("vlme");
constexpr std::uint32_t kBooleanControl = fourcc("togl");
constexpr std::uint32_t kMuteControl = fourcc("mute");
constexpr std::uint32_t kSliderControl = fourcc("span");
constexpr std::uint32_t kSelectorControl = fourcc("slct");
constexpr std::uint32_t kClockSourceControl = fourcc("clck");
}  // namespace cls

namespace sel {
// Every object
constexpr std::uint32_t kBaseClass = fourcc("bcls");
constexpr std::uint32_t kClass = fourcc("clas");
// Answered with the owning object's ID; both streams answer the device.
constexpr std::uint32_t kOwner = fourcc("stdv");
constexpr std::uint32_t kOwnedObjects = fourcc("ownd");
constexpr std::uint32_t kName = fourcc("lnam");
constexpr std::uint32_t kModelName = fourcc("lmod");
constexpr std::uint32_t kManufacturer = fourcc("lmak");
constexpr std::uint32_t kSerialNumber = fourcc("snum");
constexpr std::uint32_t kFirmwareVersion = fourcc("fwvn");
constexpr std::uint32_t kIdentify = fourcc("iden");
// Plug-in
constexpr std::uint32_t kBoxList = fourcc("box#");
constexpr std::uint32_t kDeviceList = fourcc("dev#");
constexpr std::uint32_t kTranslateUIDToBox = fourcc("uidb");
constexpr std::uint32_t kTranslateUIDToDevice = fourcc("uidd");
constexpr std::uint32_t kResourceBundle = fourcc("rsrc");
// Box
constexpr std::uint32_t kBoxUID = fourcc("buid");
constexpr std::uint32_t kTransportType = fourcc("tran");
constexpr std::uint32_t kHasAudio = fourcc("bhau");
constexpr std::uint32_t kHasVideo = fourcc("bhvi");
constexpr std::uint32_t kHasMIDI = fourcc("bhmi");
constexpr std::uint32_t kIsProtected = fourcc("bpro");
constexpr std::uint32_t kAcquired = fourcc("bxon");
constexpr std::uint32_t kAcquisitionFailed = fourcc("bxof");
constexpr std::uint32_t kBoxDeviceList = fourcc("bdv#");
// Device
constexpr std::uint32_t kDeviceUID = fourcc("uid ");
constexpr std::uint32_t kModelUID = fourcc("muid");
constexpr std::uint32_t kRelatedDevices = fourcc("akin");
constexpr std::uint32_t kClockDomain = fourcc("clkd");
constexpr std::uint32_t kDeviceIsAlive = fourcc("livn");
constexpr std::uint32_t kDeviceIsRunning = fourcc("goin");
constexpr std::uint32_t kCanBeDefaultDevice = fourcc("dflt");
constexpr std::uint32_t kCanBeDefaultSystemDevice = fourcc("sflt");
constexpr std::uint32_t kLatency = fourcc("ltnc");
constexpr std::uint32_t kSafetyOffset = fourcc("saft");
constexpr std::uint32_t kPreferredChannelsForStereo = fourcc("dch2");
constexpr std::uint32_t kPreferredChannelLayout = fourcc("srnd");
constexpr std::uint32_t kStreams = fourcc("stm#");
constexpr std::uint32_t kControlList = fourcc("ctrl");
constexpr std::uint32_t kNominalSampleRate = fourcc("nsrt");
constexpr std::uint32_t kAvailableNominalSampleRates = fourcc("nsr#");
constexpr std::uint32_t kIcon = fourcc("icon");
constexpr std::uint32_t kIsHidden = fourcc("hidn");
constexpr std::uint32_t kZeroTimeStampPeriod = fourcc("ring");
// Stream
constexpr std::uint32_t kStreamIsActive = fourcc("sact");
constexpr std::uint32_t kStreamDirection = fourcc("sdir");
constexpr std::uint32_t kStreamTerminalType = fourcc("term");
constexpr std::uint32_t kStreamStartingChannel = fourcc("schn");
// The stream handler answers the virtual and physical formats with one format at the current rate,
// and takes a write of either through the same path.
constexpr std::uint32_t kStreamVirtualFormat = fourcc("sfmt");
constexpr std::uint32_t kStreamAvailableVirtualFormats = fourcc("sfma");
constexpr std::uint32_t kStreamPhysicalFormat = fourcc("pft ");
constexpr std::uint32_t kStreamAvailablePhysicalFormats = fourcc("pfta");
// Controls
constexpr std::uint32_t kControlScope = fourcc("cscp");
constexpr std::uint32_t kControlElement = fourcc("celm");
constexpr std::uint32_t kVolumeScalarValue = fourcc("lcsv");
constexpr std::uint32_t kVolumeDecibelValue = fourcc("lcdv");
constexpr std::uint32_t kVolumeDecibelRange = fourcc("lcdr");
constexpr std::uint32_t kVolumeScalarToDecibels = fourcc("lcsd");
constexpr std::uint32_t kVolumeDecibelsToScalar = fourcc("lcds");
constexpr std::uint32_t kBooleanValue = fourcc("bcvl");
constexpr std::uint32_t kSliderValue = fourcc("spcv");
constexpr std::uint32_t kSelectorCurrentItem = fourcc("scci");
constexpr std::uint32_t kSelectorAvailableItems = fourcc("scai");
constexpr std::uint32_t kSelectorItemName = fourcc("scin");
}  // namespace sel

constexpr std::uint32_t kTransportTypeVirtual = fourcc("virt");
constexpr std::uint32_t kTerminalMicrophone = fourcc("micr");
constexpr std::uint32_t kTerminalSpeaker = fourcc("spkr");
constexpr std::uint32_t kFormatLinearPCM = fourcc("lpcm");
constexpr std::uint32_t kFormatFlagsFloatPackedNative = 9;  // float | packed, native byte order
// Operation codes passed as `operation` to WillDoIOOperation, BeginIOOperation, DoIOOperation and
// EndIOOperation.
constexpr std::uint32_t kIOOperationReadInput = fourcc("read");
constexpr std::uint32_t kIOOperationWriteMix = fourcc("rite");

// ---- Records ---------------------------------------------------------------------------------------------------
struct PropertyAddress {
    // The stream handlers switch on the selector alone; they do not read scope or element.
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t element;
};

// A double followed by eight 32-bit fields: 8 + 8 × 4 = 40 bytes, as asserted below, with
// `reserved` taking the last slot.
struct StreamFormat {
    double sampleRate;
    std::uint32_t formatID;
    std::uint32_t formatFlags;
    std::uint32_t bytesPerPacket;
    std::uint32_t framesPerPacket;
    std::uint32_t bytesPerFrame;
    std::uint32_t channelsPerFrame;
    std::uint32_t bitsPerChannel;
    std::uint32_t reserved;
};

struct ValueRange {
    double minimum;
    double maximum;
};

struct RangedStreamFormat {
    StreamFormat format;
    // The rates this format runs at. The stream's format list sets both ends to its one table
    // rate, so each entry takes 40 + 16 = 56 bytes.
    ValueRange sampleRateRange;
};

struct ChannelDescription {
    std::uint32_t label;
    std::uint32_t flags;
    // Two 32-bit fields and three floats give 4 + 4 + 12 = 20 bytes per description.
    float coordinates[3];
};

// A layout with its descriptions; `descriptions` is the first of `numberDescriptions` that follow in memory.
struct ChannelLayout {
    std::uint32_t layoutTag;
    std::uint32_t channelBitmap;
    std::uint32_t numberDescriptions;
    // Declared with one element so the record has a size. A layout with n descriptions needs
    // channel_layout_size(n) bytes, not sizeof(ChannelLayout).
    ChannelDescription descriptions[1];
};
constexpr std::uint32_t channel_layout_size(std::uint32_t descriptions) {
    // sizeof(ChannelLayout) is 12 + 20 = 32, so two descriptions give 32 − 20 + 2 × 20 = 52, as
    // asserted below. Zero descriptions give just the 12-byte header.
    return std::uint32_t(sizeof(ChannelLayout) - sizeof(ChannelDescription) +
                         descriptions * sizeof(ChannelDescription));
}

// The sample time comes first: it is the only field the IO path reads.
struct TimeStamp {
    double sampleTime;
    std::uint64_t hostTime;
    double rateScalar;
    std::uint64_t wordClockTime;
    std::uint32_t flags;
    std::uint32_t reserved;
};

struct IOCycleInfo {
    std::uint64_t cycleCounter;
    std::uint32_t nominalIOBufferFrameSize;
    // The three stamps lie in this order, which the assertion below checks.
    TimeStamp currentTime;
    TimeStamp inputTime;
    TimeStamp outputTime;
    double masterHostTicksPerFrame;
    double deviceHostTicksPerFrame;
};

struct ClientInfo {
    std::uint32_t clientID;
    pid_t processID;
    Bool8 isNativeEndian;
    ObjRef bundleID;
};

// In/out buffers of a value translation (device tools).
struct ValueTranslation {
    // Each pointer comes with the byte size of its buffer: input for what is to be translated,
    // output for the result.
    void* inputData;
    std::uint32_t inputDataSize;
    void* outputData;
    std::uint32_t outputDataSize;
};

// These assertions fail the build if a record's layout ever differs. Property sizes such as the
// stream table's sizeof(StreamFormat) rest on them.
static_assert(sizeof(PropertyAddress) == 12);
static_assert(sizeof(StreamFormat) == 40);
static_assert(sizeof(ValueRange) == 16);
static_assert(sizeof(RangedStreamFormat) == 56);
static_assert(sizeof(ChannelDescription) == 20);
static_assert(channel_layout_size(2) == 52);
static_assert(offsetof(TimeStamp, sampleTime) == 0);
// Only the relative order of the three stamps is pinned, not their offsets.
static_assert(offsetof(IOCycleInfo, currentTime) < offsetof(IOCycleInfo, inputTime) &&
              offsetof(IOCycleInfo, inputTime) < offsetof(IOCycleInfo, outputTime));

// ---- UUIDs -----------------------------------------------------------------------------------------------------
constexpr pl::UUIDBytes kServerPlugInTypeUUID = {
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
constexpr pl::UUIDBytes kDriverInterfaceUUID = {
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
constexpr pl::UUIDBytes kIUnknownUUID = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- Host interface --------------------------------------------------------------------------------------------
struct HostInterface;
using HostRef = const HostInterface*;

struct HostInterface {
    // addresses points to numberAddresses entries, all belonging to `object`.
    Status (*PropertiesChanged)(HostRef host, ObjectID object, std::uint32_t numberAddresses,
                                const PropertyAddress* addresses);
    // The caller releases *outValue.
    Status (*CopyFromStorage)(HostRef host, ObjRef key, ObjRef* outValue);
    Status (*WriteToStorage)(HostRef host, ObjRef key, ObjRef value);
    Status (*DeleteFromStorage)(HostRef host, ObjRef key);
    // Shares its device, action and info parameters with the driver's
    // PerformDeviceConfigurationChange and AbortDeviceConfigurationChange.
    Status (*RequestDeviceConfigurationChange)(HostRef host, ObjectID device, std::uint64_t action, void* info);
};

// ---- Driver interface ------------------------------------------------------------------------------------------
struct DriverInterface;
using DriverRef = DriverInterface**;

// A COM-style table. DriverRef points to a pointer to this table, so any object a DriverRef names
// must hold the table pointer as its first member. A reserved slot comes first, then
// QueryInterface, AddRef and Release.
struct DriverInterface {
    void* reserved;
    // The UUID is passed by value as 16 bytes, and the driver is passed as void* rather than
    // DriverRef.
    HResult (*QueryInterface)(void* driver, pl::UUIDBytes interfaceID, void** outInterface);
    std::uint32_t (*AddRef)(void* driver);
    std::uint32_t (*Release)(void* driver);
    // The only operation in this table that receives the host's HostRef.
    Status (*Initialize)(DriverRef driver, HostRef host);
    Status (*CreateDevice)(DriverRef driver, ObjRef description, const ClientInfo* client, ObjectID* outDevice);
    Status (*DestroyDevice)(DriverRef driver, ObjectID device);
    Status (*AddDeviceClient)(DriverRef driver, ObjectID device, const ClientInfo* client);
    Status (*RemoveDeviceClient)(DriverRef driver, ObjectID device, const ClientInfo* client);
    Status (*PerformDeviceConfigurationChange)(DriverRef driver, ObjectID device, std::uint64_t action, void* info);
    Status (*AbortDeviceConfigurationChange)(DriverRef driver, ObjectID device, std::uint64_t action, void* info);
    // Answers with a Bool8, not a Status, so it has no way to report an error; the stream handler
    // answers false for any selector missing from its table.
    Bool8 (*HasProperty)(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address);
    Status (*IsPropertySettable)(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                                 Bool8* outIsSettable);
    // qualifierSize bytes at `qualifier` refine the request for some selectors; the stream
    // handlers ignore both.
    Status (*GetPropertyDataSize)(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                                  std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* outDataSize);
    // dataSize is the capacity of outData; outDataSize receives the number of bytes actually
    // answered.
    Status (*GetPropertyData)(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                              std::uint32_t* outDataSize, void* outData);
    Status (*SetPropertyData)(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                              const void* data);
    Status (*StartIO)(DriverRef driver, ObjectID device, std::uint32_t client);
    Status (*StopIO)(DriverRef driver, ObjectID device, std::uint32_t client);
    // The three outputs correspond to ZeroTimeStamp's sampleTime, hostTime and seed.
    Status (*GetZeroTimeStamp)(DriverRef driver, ObjectID device, std::uint32_t client, double* outSampleTime,
                               std::uint64_t* outHostTime, std::uint64_t* outSeed);
    Status (*WillDoIOOperation)(DriverRef driver, ObjectID device, std::uint32_t client, std::uint32_t operation,
                                Bool8* outWillDo, Bool8* outWillDoInPlace);
    Status (*BeginIOOperation)(DriverRef driver, ObjectID device, std::uint32_t client, std::uint32_t operation,
                               std::uint32_t frames, const IOCycleInfo* cycle);
    // The only IO operation that names a stream; mainBuffer and secondaryBuffer belong to that
    // stream.
    Status (*DoIOOperation)(DriverRef driver, ObjectID device, ObjectID stream, std::uint32_t client,
                            std::uint32_t operation, std::uint32_t frames, const IOCycleInfo* cycle, void* mainBuffer,
                            void* secondaryBuffer);
    Status (*EndIOOperation)(DriverRef driver, ObjectID device, std::uint32_t client, std::uint32_t operation,
                             std::uint32_t frames, const IOCycleInfo* cycle);
};
// Every member is pointer-sized, so the size is exact: QueryInterface through EndIOOperation make
// 22 operations, plus the reserved slot, with no padding.
static_assert(sizeof(DriverInterface) == 23 * sizeof(void*), "a reserved slot and 22 operations");

// The factory a plug-in module exports (its bundle's Info.plist names it): the driver reference for the server
// plug-in type, else null.
using FactoryFunction = void* (*)(ObjRef allocator, ObjRef requestedTypeUUID);

}  // namespace audiodrv
