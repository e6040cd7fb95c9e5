// The input (4) and output (7) streams: direction, activity and the one float32 stereo format at every table rate.
#include "ObjectProperties.h"
#include "PropertyTables.h"

namespace murmel {
namespace {

namespace sel = audiodrv::sel;

// Byte size of the available-formats list: one RangedStreamFormat of 56 bytes per table rate.
// Three rates, for example, would give 3 × 56 = 168 bytes.
constexpr std::uint32_t kFormatListSize = kDevice_SampleRateCount * sizeof(audiodrv::RangedStreamFormat);

// This table alone answers Has, IsSettable and GetPropertyDataSize. The switch in
// Murmel_GetStreamPropertyData must list the same selectors: one added here but not there would be
// reported as present yet fail its read with kStatusUnknownProperty. The three settable rows match
// the three cases of Murmel_SetStreamPropertyData.
constexpr PropertyRow kStreamRows[] = {
    {sel::kBaseClass, 4},
    {sel::kClass, 4},
    {sel::kOwner, 4},
    {sel::kOwnedObjects, 0},
    {sel::kStreamIsActive, 4, true},
    {sel::kStreamDirection, 4},
    {sel::kStreamTerminalType, 4},
    {sel::kStreamStartingChannel, 4},
    {sel::kLatency, 4},
    {sel::kStreamVirtualFormat, sizeof(audiodrv::StreamFormat), true},
    {sel::kStreamPhysicalFormat, sizeof(audiodrv::StreamFormat), true},
    {sel::kStreamAvailableVirtualFormats, kFormatListSize},
    {sel::kStreamAvailablePhysicalFormats, kFormatListSize},
};

// Interleaved float32 stereo, packed, in native byte order.
audiodrv::StreamFormat stream_format(double rate) {
    // Value-initialised, so `reserved` and every field not set below stay zero.
    audiodrv::StreamFormat f{};
    f.sampleRate = rate;
    f.formatID = audiodrv::kFormatLinearPCM;
    f.formatFlags = audiodrv::kFormatFlagsFloatPackedNative;
    // One frame per packet, so packet and frame sizes are equal: two float channels would give 8
    // bytes each.
    f.bytesPerPacket = kChannelCount * sizeof(float);
    f.framesPerPacket = 1;
    f.bytesPerFrame = kChannelCount * sizeof(float);
    f.channelsPerFrame = kChannelCount;
    f.bitsPerChannel = 8 * sizeof(float);
    return f;
}

// Compares every field except the rate and `reserved`. The rate is left to request_sample_rate,
// which refuses rates that are not in the table.
bool is_supported_layout(const audiodrv::StreamFormat& f) {
    // The reference is built at the written rate, so a rate difference can never fail this check.
    const audiodrv::StreamFormat s = stream_format(f.sampleRate);
    return f.formatID == s.formatID && f.formatFlags == s.formatFlags && f.bytesPerPacket == s.bytesPerPacket &&
           f.framesPerPacket == s.framesPerPacket && f.bytesPerFrame == s.bytesPerFrame &&
           f.channelsPerFrame == s.channelsPerFrame && f.bitsPerChannel == s.bitsPerChannel;
}

// Any ID other than the input stream's selects the output flag. It returns a reference so that a
// Set can read and store the same flag under one hold of gPlugIn_StateMutex, which the caller must
// already have taken.
bool& active_flag_locked(ObjectID stream) {
    return stream == kObjectID_Stream_Input ? gStream_Input_IsActive : gStream_Output_IsActive;
}

}  // namespace

// Object and client are ignored: both streams answer from the same table.
bool Murmel_HasStreamProperty(ObjectID, pid_t, const PropertyAddress& address) {
    return find_row(kStreamRows, address.selector) != nullptr;
}

Status Murmel_IsStreamPropertySettable(ObjectID, pid_t, const PropertyAddress& address, Bool8* outIsSettable) {
    return answer_settable(find_row(kStreamRows, address.selector), outIsSettable);
}

Status Murmel_GetStreamPropertyDataSize(ObjectID, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                        std::uint32_t* outDataSize) {
    const PropertyRow* row = find_row(kStreamRows, address.selector);
    if (!row) return audiodrv::kStatusUnknownProperty;
    *outDataSize = row->size;  // owned objects: none
    return audiodrv::kStatusOK;
}

Status Murmel_GetStreamPropertyData(ObjectID object, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                    std::uint32_t dataSize, std::uint32_t* outDataSize, void* outData) {
    // Every object that is not the input stream is answered as the output stream.
    const bool input = object == kObjectID_Stream_Input;
    switch (address.selector) {
        case sel::kBaseClass: return answer_value(audiodrv::cls::kObject, dataSize, outDataSize, outData);
        case sel::kClass: return answer_value(audiodrv::cls::kStream, dataSize, outDataSize, outData);
        case sel::kOwner: return answer_value(ObjectID(kObjectID_Device), dataSize, outDataSize, outData);
        case sel::kOwnedObjects: return answer_list<ObjectID>(nullptr, 0, dataSize, outDataSize, outData);
        case sel::kStreamIsActive: {
            // The flag is copied under the lock and answered after it is released, so the copy
            // into the host's buffer happens outside the lock.
            std::uint32_t active;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                active = active_flag_locked(object) ? 1 : 0;
            }
            return answer_value(active, dataSize, outDataSize, outData);
        }
        // The input stream reports direction 1 and the output stream reports 0.
        case sel::kStreamDirection: return answer_value(std::uint32_t(input ? 1 : 0), dataSize, outDataSize, outData);
        case sel::kStreamTerminalType:
            return answer_value(input ? audiodrv::kTerminalMicrophone : audiodrv::kTerminalSpeaker, dataSize,
                                outDataSize, outData);
        case sel::kStreamStartingChannel: return answer_value(std::uint32_t(1), dataSize, outDataSize, outData);
        case sel::kLatency: return answer_value(std::uint32_t(0), dataSize, outDataSize, outData);
        case sel::kStreamVirtualFormat:
        case sel::kStreamPhysicalFormat: {
            // The virtual and physical formats are always the same format, built at the device's
            // current rate as read under the lock.
            double rate;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                rate = gDevice_SampleRate;
            }
            return answer_value(stream_format(rate), dataSize, outDataSize, outData);
        }
        case sel::kStreamAvailableVirtualFormats:
        case sel::kStreamAvailablePhysicalFormats: {
            // The list is built on the stack. Each entry's rate range has minimum equal to
            // maximum, so every format offers exactly one rate.
            audiodrv::RangedStreamFormat formats[kDevice_SampleRateCount];
            for (std::uint32_t i = 0; i < kDevice_SampleRateCount; ++i)
                formats[i] = {stream_format(kDevice_SampleRates[i]), {kDevice_SampleRates[i], kDevice_SampleRates[i]}};
            return answer_list(formats, kDevice_SampleRateCount, dataSize, outDataSize, outData);
        }
        default: return audiodrv::kStatusUnknownProperty;
    }
}

Status Murmel_SetStreamPropertyData(ObjectID object, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                    std::uint32_t dataSize, const void* data) {
    switch (address.selector) {
        case sel::kStreamIsActive: {
            std::uint32_t value;
            // A nonzero Status means failure, because kStatusOK is 0; the size or read failure is
            // returned unchanged.
            if (Status s = read_written_value(dataSize, data, &value)) return s;
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                bool& active = active_flag_locked(object);
                // The change is judged on the truth value of the written word, so writing 5 to an
                // active stream changes nothing and sends no notice. The notice goes out only
                // after the lock is released.
                changed = active != (value != 0);
                active = value != 0;
            }
            if (changed) report_changed(object, {sel::kStreamIsActive});
            return audiodrv::kStatusOK;
        }
        case sel::kStreamVirtualFormat:
        case sel::kStreamPhysicalFormat: {
            audiodrv::StreamFormat format;
            // The layout is checked before the rate: a write with a wrong layout returns
            // kStatusUnsupportedFormat and never reaches request_sample_rate.
            if (Status s = read_written_value(dataSize, data, &format)) return s;
            if (!is_supported_layout(format)) return audiodrv::kStatusUnsupportedFormat;
            return request_sample_rate(format.sampleRate);
        }
        default: return audiodrv::kStatusUnknownProperty;
    }
}

}  // namespace murmel
