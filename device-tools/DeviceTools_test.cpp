// The built device tools run as processes on a temporary simulated machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio-hw/AudioHardware.h"
#include "platform/sim/SimPlatform.h"

// The process's environment, read by `run` to build the child's environment.
extern char** environ;

namespace {

using ovra::audiohw::fourCC;
using ovra::sim::AudioDevice;
using ovra::sim::AudioFault;
using ovra::sim::Model;

// The tool's path comes from a macro the build defines, so the tests run whatever binary the build
// produced.
constexpr const char* kMultiOutputTool = STRAVIK_MULTI_OUTPUT_TOOL;
// The status every injected refusal returns. The aggregate tools exit with its low byte, the
// character 'e'. The multi-output tool prints it whole as a signed decimal, 1852797029.
constexpr int32_t kNope = static_cast<int32_t>(fourCC("nope"));
// Object ids in the simulated default machine. 51 is the default output, whose uid is read right
// after 'dOut'. 60 is the visible StravikAudio device. 70 is the id `base` gives the added Mirel
// device.
constexpr uint32_t kSpeakers = 51;
constexpr uint32_t kLoopback = 60;
constexpr uint32_t kMirel = 70;

// `exitCode` stays -1 when the tool could not be started or did not exit normally, for example
// when a signal killed it.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Each test gets its own machine file under /tmp. The tools read and rewrite that file, and the
// fixture loads it afterwards to see what they did.
class DeviceTools : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp replaces the six X's in place and creates the file, so two test processes never
        // share a machine file.
        char path[] = "/tmp/devicetoolsXXXXXX";
        const int fd = mkstemp(path);
        // An ASSERT in SetUp stops the test before any tool runs against an empty path.
        ASSERT_GE(fd, 0);
        // Only the name is needed. The model is then saved over the empty file by path.
        close(fd);
        path_ = path;
        write(base());
    }
    // Every test leaves its machine file behind unless it is removed here.
    void TearDown() override { std::remove(path_.c_str()); }

    // The default machine with the older loop-back device beside ours, and an empty call log.
    static Model base() {
        // Mirel is appended last, and several tests rely on that: they edit it through `back()`,
        // and the expected call log stops reading names at its id.
        Model m = ovra::sim::defaultModel();
        AudioDevice mirel;
        mirel.id = kMirel;
        mirel.name = "MirelLiveAudio";
        mirel.uid = "MirelLiveAudio_UID";
        mirel.inputChannels = {2};
        mirel.outputChannels = {2};
        mirel.kind = "virtual";
        m.audioDevices.push_back(mirel);
        return m;
    }

    // Whole-file round trips. The tools see only what was last written, and the fixture sees only
    // what they saved.
    void write(const Model& m) { ovra::sim::saveModel(m, path_); }
    Model model() const { return ovra::sim::loadModel(path_); }
    // Read, modify, write. The call log and faults already in the file survive unless `fn` changes
    // them.
    void change(const std::function<void(Model&)>& fn) {
        Model m = model();
        fn(m);
        write(m);
    }
    // The parameter order is status before object, while an `AudioFault` brace list is call,
    // selector, object, status. For example, `fail("get", "lnam", -7, 50)` faults device 50's name
    // with status -7.
    void fail(const std::string& call, const std::string& selector, int32_t status, uint32_t object = 0) {
        change([&](Model& m) { m.audioFaults.push_back({call, selector, object, status}); });
    }
    // Calls logged by earlier runs would otherwise satisfy or spoil the prefix checks on the next
    // run.
    void clearCalls() {
        change([](Model& m) { m.audioCalls.clear(); });
    }

    // Runs a tool with the arguments on the simulated machine and collects what it printed.
    Result run(const std::string& tool, std::vector<std::string> args) const {
        // Any inherited STRAVIK_SIM_PLATFORM is dropped, so the child sees exactly one entry: the
        // one naming this test's file.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("STRAVIK_SIM_PLATFORM=", 0) != 0) env.emplace_back(*e);
        env.push_back("STRAVIK_SIM_PLATFORM=" + path_);
        // The tool's path becomes argv[0]; `args` is a by-value copy, so the caller's vector is
        // untouched.
        args.insert(args.begin(), tool);
        std::vector<char*> argv, envp;
        // The pointers point into `args` and `env`, which outlive the spawn, and both arrays end
        // with the null entry that posix_spawn requires.
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        int out[2], err[2];
        // O_CLOEXEC keeps all four original pipe ends out of the child. The dup2 actions leave the
        // child only the copies on 1 and 2, because dup2 clears close-on-exec on the new
        // descriptor.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        pid_t pid = 0;
        // posix_spawn returns an error number instead of setting errno; zero means a child was
        // started and `pid` is set.
        const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write ends, or the reads below would never see end-of-file and
        // the loop would wait forever after the tool exits.
        close(out[1]);
        close(err[1]);
        Result r;
        // The read ends are closed even on failure, and `r` goes back with exitCode -1.
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << tool;
            close(out[0]);
            close(err[0]);
            return r;
        }
        // Both pipes are drained together so that neither can fill up and stall the tool.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&r.out, &r.err};
        int open = 2;
        // A timeout of -1 blocks until data or a hangup arrives. The loop ends when both pipes
        // have reached end-of-file, or when poll fails.
        while (open > 0 && poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                // A closed entry has fd -1, which poll ignores, so it never reports events again.
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buf[4096];
                // A hangup also sets revents. The read then returns 0, which closes that pipe
                // below.
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    // End-of-file or a read error both retire the pipe and lower `open` by one.
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        // The wait comes after draining, so a tool that writes more than a pipe holds has finished
        // and can be reaped.
        waitpid(pid, &status, 0);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    static const AudioDevice* named(const Model& m, const std::string& name) { return m.findAudioDeviceByName(name); }

    // Log entries are matched by prefix, e.g. "get 2 'cagg'" matches that call whatever follows
    // it.
    static bool called(const Model& m, const std::string& prefix) {
        return std::any_of(m.audioCalls.begin(), m.audioCalls.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    std::string path_;
};

// ---- StravikMultiOutputDeviceHandler ------------------------------------------------------------------------

constexpr const char* kUsage =
    "Usage:\n"
    "./StravikMultiOutputDeviceHandler -create //Creates a MultiOutput Device, composed of both StravikAudio and the "
    "current active device\n"
    "./StravikMultiOutputDeviceHandler -destroy //Destroys the MultiStravikOutput and switch back to previously "
    "active device\n";
// A full create prints both lines. A refused switch prints only the first.
constexpr const char* kCreatedAndSwitched = "✅ Created device\n✅ Switched output\n";

TEST_F(DeviceTools, MultiOutputCreateStacksTheDefaultOutputAndTheLoopbackAndSwitchesToIt) {
    // The default output is device 51, so the new device stacks its uid first and StravikAudio's
    // uid second.
    const Result r = run(kMultiOutputTool, {"-create"});
    EXPECT_EQ(r.out, kCreatedAndSwitched);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const Model m = model();
    const AudioDevice* d = named(m, "MultiOutputStravik");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, "multi-output");
    EXPECT_EQ(d->subdevices, (std::vector<std::string>{"BuiltInSpeakerDevice", "StravikAudio2ch_UID"}));
    EXPECT_EQ(d->master, "BuiltInSpeakerDevice");
    EXPECT_EQ(m.defaultOutputDevice, d->id);
    const std::string firstUid = d->uid;
    // The uid is generated, not fixed; after a destroy and create it must differ.
    EXPECT_EQ(firstUid.size(), 36u);

    // A second create finds it and changes nothing.
    const std::string before = ovra::sim::modelToJson(m);
    EXPECT_EQ(run(kMultiOutputTool, {"-create"}).out, "⚠️ Already exists\n");
    Model again = model();
    again.audioCalls = m.audioCalls;
    EXPECT_EQ(ovra::sim::modelToJson(again), before);

    // Destroyed and made again, it is a new device to the audio system.
    EXPECT_EQ(run(kMultiOutputTool, {"-destroy"}).out, "🔄 Switched to: MacBook Pro Speakers\n🗑 Removed device\n");
    EXPECT_EQ(model().defaultOutputDevice, kSpeakers);
    EXPECT_EQ(run(kMultiOutputTool, {"-create"}).out, kCreatedAndSwitched);
    ASSERT_NE(named(model(), "MultiOutputStravik"), nullptr);
    EXPECT_NE(named(model(), "MultiOutputStravik")->uid, firstUid);
}

// Only an argument that equals "-create" or "-destroy" exactly counts, at any position. When both
// appear, create is done.
TEST_F(DeviceTools, MultiOutputArgumentsAreSearchedWholeAndExactly) {
    const struct {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{}, kUsage},
        {{"x"}, kUsage},
        {{"-created"}, kUsage},
        {{"create"}, kUsage},
        {{"-Destroy"}, kUsage},
        {{"-destroy", "-create"}, kCreatedAndSwitched},
        {{"x", "y", "-create"}, kCreatedAndSwitched},
        {{"x", "-destroy"}, "⚠️ Nothing to destroy\n"},
    };
    for (const auto& c : cases) {
        // A fresh machine each case, so a device made by one case does not turn the next case's
        // create into "Already exists".
        write(base());
        const Result r = run(kMultiOutputTool, c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exitCode, 0);
    }
}

TEST_F(DeviceTools, MultiOutputCreateFailuresPrintTheirLineAndExitZero) {
    // Laid out by hand: one case a row.
    // clang-format off
    const struct {
        // `what` labels failures; `setUp` edits a fresh `base()`; `created` says whether
        // MultiOutputStravik must exist afterwards.
        const char* what;
        std::function<void(Model&)> setUp;
        const char* out;
        bool created;
    } cases[] = {
        {"no default output", [](Model& m) { m.defaultOutputDevice = 0; }, "❌ No default output\n", false},
        {"default output unreadable", [](Model& m) { m.audioFaults.push_back({"get", "dOut", 0, -1}); },
         "❌ No default output\n", false},
        {"its uid unreadable", [](Model& m) { m.audioFaults.push_back({"get", "uid ", kSpeakers, -1}); },
         "❌ No default output\n", false},
        {"only the hidden twin",
         [](Model& m) { m.audioDevices.erase(m.audioDevices.begin() + 2); },  // "StravikAudio"
         "❌ StravikAudio not found\n", false},
        {"names differ in case", [](Model& m) { m.audioDevices[2].name = "stravikaudio"; },
         "❌ StravikAudio not found\n", false},
        {"loop-back uid unreadable", [](Model& m) { m.audioFaults.push_back({"get", "uid ", kLoopback, -1}); },
         "❌ StravikAudio not found\n", false},
        {"create refused", [](Model& m) { m.audioFaults.push_back({"create", "", 0, kNope}); },
         "❌ Create failed: 1852797029\n", false},
        {"negative status", [](Model& m) { m.audioFaults.push_back({"create", "", 0, -50}); },
         "❌ Create failed: -50\n", false},
        {"switch refused", [](Model& m) { m.audioFaults.push_back({"set", "dOut", 0, kNope}); },
         "✅ Created device\n", true},
        {"a name that cannot be read is passed over",
         [](Model& m) { m.audioFaults.push_back({"get", "lnam", 50, -1}); }, kCreatedAndSwitched, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each case starts from `base()` plus its own edit, so faults never carry over.
        Model m = base();
        c.setUp(m);
        write(m);
        const Result r = run(kMultiOutputTool, {"-create"});
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.exitCode, 0) << c.what;
        const Model after = model();
        EXPECT_EQ(named(after, "MultiOutputStravik") != nullptr, c.created) << c.what;
        // This picks only the case where the device was created but the switch failed.
        if (c.created && std::string(c.out) != kCreatedAndSwitched) {
            EXPECT_EQ(after.defaultOutputDevice, kSpeakers) << c.what;  // a failed switch leaves the default alone
        }
    }
}

TEST_F(DeviceTools, MultiOutputDestroySwitchesBackOnlyFromItselfAndAlwaysRemoves) {
    // Laid out by hand: one case a row.
    // clang-format off
    const struct {
        // `members` become the device's sub-device uids; `isDefault` makes it the default output,
        // otherwise 60 is. The last three fields are the expected output, default and removal.
        const char* what;
        std::vector<std::string> members;
        bool isDefault;
        std::vector<AudioFault> faults;
        const char* out;
        uint32_t defaultAfter;
        bool removed;
    } cases[] = {
        {"default", {"BuiltInSpeakerDevice", "StravikAudio2ch_UID"}, true, {},
         "🔄 Switched to: MacBook Pro Speakers\n🗑 Removed device\n", kSpeakers, true},
        {"loop-back members come first", {"StravikAudio2ch_2_UID", "StravikAudio2ch_UID", "BuiltInSpeakerDevice"},
         true, {}, "🔄 Switched to: MacBook Pro Speakers\n🗑 Removed device\n", kSpeakers, true},
        {"not the default", {"BuiltInSpeakerDevice", "StravikAudio2ch_UID"}, false, {},
         "🗑 Removed device\n", kLoopback, true},
        {"loop-back only", {"StravikAudio2ch_UID", "StravikAudio2ch_UID"}, true, {},
         "⚠️ Could not find a non-StravikAudio sub-device to switch to\n🗑 Removed device\n", kSpeakers, true},
        {"switch refused", {"BuiltInSpeakerDevice", "StravikAudio2ch_UID"}, true, {{"set", "dOut", 0, kNope}},
         "⚠️ Failed to switch output\n🗑 Removed device\n", kSpeakers, true},
        {"member name unreadable", {"BuiltInSpeakerDevice"}, true, {{"get", "lnam", kSpeakers, -1}},
         "⚠️ Could not find a non-StravikAudio sub-device to switch to\n🗑 Removed device\n", kSpeakers, true},
        {"removal refused", {"BuiltInSpeakerDevice", "StravikAudio2ch_UID"}, false, {{"destroy", "", 0, kNope}},
         "❌ Failed to remove device: 1852797029\n", kLoopback, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A hand-made device with a fixed uid and id 80, not one the tool created, so destroy must
        // find it by name alone.
        Model m = base();
        AudioDevice d;
        d.id = 80;
        d.name = "MultiOutputStravik";
        d.uid = "F00D";
        d.outputChannels = {2};
        d.kind = "multi-output";
        d.subdevices = c.members;
        m.audioDevices.push_back(d);
        m.defaultOutputDevice = c.isDefault ? 80 : kLoopback;
        m.audioFaults = c.faults;
        write(m);
        const Result r = run(kMultiOutputTool, {"-destroy"});
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.exitCode, 0) << c.what;
        const Model after = model();
        EXPECT_EQ(named(after, "MultiOutputStravik") == nullptr, c.removed) << c.what;
        EXPECT_EQ(after.defaultOutputDevice, c.defaultAfter) << c.what;
    }

    // With no device present, destroy must not even attempt a removal; the log shows no "destroy"
    // entry.
    write(base());
    EXPECT_EQ(run(kMultiOutputTool, {"-destroy"}).out, "⚠️ Nothing to destroy\n");
    EXPECT_FALSE(called(model(), "destroy"));
}

// ---- StravikAggregateDeviceHandler and StravikMultiOutputDeviceHandlerDeprecated ------------------------------

struct AggregateTool {
    // `setsMaster` says whether create also sets the master sub-device, logged as a set of 'amst'
    // on the new id.
    const char* path;
    const char* deviceName;
    const char* deviceUid;
    const char* kind;
    bool setsMaster;
    const char* help;
};

// The two tools behave the same and differ only in the device's name, fixed uid and kind, and in
// `setsMaster`.
const AggregateTool kAggregateTools[] = {
    {STRAVIK_AGGREGATE_TOOL, "MIRELAggregateDevice", STRAVIK_AGGREGATE_DEVICE_UID, "aggregate", true,
     "Handles the life of an aggregate output device\n"
     "Options:\n"
     "-create : Create an aggregate device containing MirelLiveAudio and the current active output device, named "
     "MIRELAggregateDevice, and switches active output device to it. Returns OSStatus\n"
     "\n"
     "-destroy : to destroy the aggregate device called MIRELAggregateDevice. Returns OSStatus\n"},
    {STRAVIK_MULTI_OUTPUT_DEPRECATED_TOOL, "MIRELMultiOutputDevice", STRAVIK_MULTI_OUTPUT_DEVICE_UID, "multi-output",
     false,
     "Handles the life of a multi output device\n"
     "Options:\n"
     "-create : Create a multi output device containing MirelLiveAudio and the current active output device, named "
     "MIRELMultiOutputDevice, and switches active output device to it. Returns OSStatus\n"
     "\n"
     "-destroy : to destroy the multi output device called MIRELMultiOutputDevice. Returns OSStatus\n"},
};

constexpr const char* kUnknownUsage =
    "Unknown usage\n"
    "Use -h or -help for more detailed usage, orOptions:\n"
    "-create     Create the thing\n"
    "-destroy    Destroy the thing\n";

// Only argv[1] is looked at. "-help" followed by "-create" prints help and creates nothing.
// Anything else unknown prints kUnknownUsage and exits 0.
TEST_F(DeviceTools, AggregateToolsLookAtTheFirstArgumentOnly) {
    for (const auto& tool : kAggregateTools) {
        const struct {
            std::vector<std::string> args;
            std::string out;
            int exitCode;
        } cases[] = {
            {{}, "No parameter used, try -h or -help for help\n", 1},
            {{"-h"}, tool.help, 0},
            {{"-help", "-create"}, tool.help, 0},
            {{"-H"}, kUnknownUsage, 0},
            {{"x", "-create"}, kUnknownUsage, 0},
            {{"-created"}, kUnknownUsage, 0},
        };
        for (const auto& c : cases) {
            const Result r = run(tool.path, c.args);
            EXPECT_EQ(r.out, c.out) << tool.path << " " << ::testing::PrintToString(c.args);
            EXPECT_EQ(r.exitCode, c.exitCode) << tool.path << " " << ::testing::PrintToString(c.args);
        }
        // Neither help nor usage touches the audio system: no device is added and no call is
        // logged.
        EXPECT_EQ(model().audioDevices.size(), base().audioDevices.size());
        EXPECT_TRUE(model().audioCalls.empty()) << tool.path;
    }
}

TEST_F(DeviceTools, AggregateToolsCreateTheirDeviceSetItsMembersAndSwitchToIt) {
    for (const auto& tool : kAggregateTools) {
        write(base());
        const Result r = run(tool.path, {"-create"});
        // Success is silent. The result is only in the exit code and the machine file.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exitCode, 0) << tool.path << r.err;
        const Model m = model();
        const AudioDevice* d = named(m, tool.deviceName);
        ASSERT_NE(d, nullptr) << tool.path;
        EXPECT_EQ(d->uid, tool.deviceUid);
        EXPECT_EQ(d->kind, tool.kind);
        // These tools pair the default output with MirelLiveAudio, not with StravikAudio.
        EXPECT_EQ(d->subdevices, (std::vector<std::string>{"BuiltInSpeakerDevice", "MirelLiveAudio_UID"}));
        EXPECT_EQ(d->master, tool.setsMaster ? "BuiltInSpeakerDevice" : "");
        EXPECT_EQ(m.defaultOutputDevice, d->id);

        const std::string id = std::to_string(d->id);
        // The exact order of audio calls a create makes, one entry per call, as "verb object
        // 'selector'".
        std::vector<std::string> expected = {
            "size 1 'pibi'", "settable 1 'pibi'", "get 1 'pibi'",  // the system audio plug-in
            "get 1 'dOut'",  "get 51 'uid '",                      // the default output and its uid
            "size 1 'dev#'", "get 1 'dev#'",                       // the loop-back device by name
        };
        // The names are read in machine order up to and including the Mirel device. Since `base`
        // puts it last, every device's name is read.
        for (const auto& dev : base().audioDevices) {
            expected.push_back("get " + std::to_string(dev.id) + " 'lnam'");
            if (dev.id == kMirel) break;
        }
        // The device is created through object 2's 'cagg'. Its members are then set with 'grup' on
        // the new id, and the default output is set on object 1.
        expected.insert(expected.end(), {"get 70 'uid '", "size 2 'cagg'", "get 2 'cagg'", "set " + id + " 'grup'"});
        if (tool.setsMaster) expected.push_back("set " + id + " 'amst'");
        expected.push_back("set 1 'dOut'");
        EXPECT_EQ(m.audioCalls, expected) << tool.path;

        // A second create asks again for a device with the same fixed uid; the audio system refuses it.
        clearCalls();
        // The low byte of 'nope' is 'e'. The second request still reaches 'cagg', but the device
        // count stays the same.
        EXPECT_EQ(run(tool.path, {"-create"}).exitCode, 'e');  // 'nope'
        EXPECT_TRUE(called(model(), "get 2 'cagg'"));
        EXPECT_EQ(model().audioDevices.size(), m.audioDevices.size());
    }
}

TEST_F(DeviceTools, AggregateToolsExitWithTheLowByteOfTheFailingStatus) {
    // Laid out by hand: one case a row.
    // clang-format off
    const struct {
        // `leftInPlace` is true for failures after creation (setting members or the default);
        // those leave the device behind.
        AudioFault fault;
        int exitCode;
        bool leftInPlace;
    } cases[] = {
        {{"get", "pibi", 0, kNope}, 'e', false},
        {{"settable", "pibi", 0, -50}, 206, false},
        {{"get", "dOut", 0, -1}, 255, false},
        {{"get", "cagg", 0, kNope}, 'e', false},
        {{"set", "grup", 0, -50}, 206, true},
        {{"set", "dOut", 0, kNope}, 'e', true},
        {{"get", "cagg", 0, -256}, 1, false},  // a low byte of 0 must not read as success
        {{"set", "grup", 0, 0x7000}, 1, true},
    };
    // clang-format on
    for (const auto& tool : kAggregateTools) {
        for (const auto& c : cases) {
            Model m = base();
            m.audioFaults = {c.fault};
            write(m);
            const Result r = run(tool.path, {"-create"});
            const std::string what = std::string(tool.path) + " " + c.fault.call + " " + c.fault.selector;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.exitCode, c.exitCode) << what;
            const Model after = model();
            EXPECT_EQ(named(after, tool.deviceName) != nullptr, c.leftInPlace) << what;
            // No failure moves the default away from device 51, including a failed switch.
            EXPECT_EQ(after.defaultOutputDevice, kSpeakers) << what;
        }
    }
}

TEST_F(DeviceTools, AggregateToolsFindTheLoopbackByItsExactName) {
    // Laid out by hand: one case a row.
    // clang-format off
    const struct {
        const char* what;
        std::function<void(Model&)> setUp;
        // 118 is 'v', the low byte of the not-found status. 249 is the low byte of -7.
        int exitCode;  // 0: created
    } cases[] = {
        {"lower case", [](Model& m) { m.audioDevices.back().name = "mirelliveaudio"; }, 118},  // '!dev'
        {"longer name", [](Model& m) { m.audioDevices.back().name = "MirelLiveAudio2"; }, 118},
        {"absent", [](Model& m) { m.audioDevices.pop_back(); }, 118},
        // A name that cannot be read ends the search with its status, though the loop-back device comes later.
        {"an unreadable name before it", [](Model& m) { m.audioFaults.push_back({"get", "lnam", 50, -7}); }, 249},
        {"an unreadable name after it: the search has stopped",
         [](Model& m) {
             // A copy of Mirel placed after it with id 80. Its name fault is never hit, because
             // the search stops at the first exact match.
             AudioDevice later = m.audioDevices.back();
             later.id = 80;
             later.name = "Later";
             later.uid = "Later_UID";
             m.audioDevices.push_back(later);
             m.audioFaults.push_back({"get", "lnam", 80, -7});
         },
         0},
        {"a name too long for the buffer before it",
         [](Model& m) { m.audioDevices[0].name = std::string(300, 'n'); }, 0},
    };
    // clang-format on
    for (const auto& tool : kAggregateTools) {
        for (const auto& c : cases) {
            Model m = base();
            c.setUp(m);
            write(m);
            const Result r = run(tool.path, {"-create"});
            const Model after = model();
            // Exit 0 is the only created case. Then one more device exists and 'cagg' was asked;
            // otherwise neither.
            const bool created = c.exitCode == 0;
            EXPECT_EQ(r.out, "") << tool.path << " " << c.what;
            EXPECT_EQ(r.exitCode, c.exitCode) << tool.path << " " << c.what;
            EXPECT_EQ(named(after, tool.deviceName) != nullptr, created) << tool.path << " " << c.what;
            EXPECT_EQ(after.audioDevices.size(), m.audioDevices.size() + (created ? 1 : 0))
                << tool.path << " " << c.what;
            EXPECT_EQ(called(after, "get 2 'cagg'"), created) << tool.path << " " << c.what;
        }
    }
}

TEST_F(DeviceTools, AggregateToolsDestroyTheirDeviceAndLeaveTheDefaultToTheAudioSystem) {
    for (const auto& tool : kAggregateTools) {
        write(base());
        ASSERT_EQ(run(tool.path, {"-create"}).exitCode, 0);
        const uint32_t id = named(model(), tool.deviceName)->id;

        // A refused 'dagg' read ends destroy with 'e' and leaves the device in place.
        fail("get", "dagg", kNope);
        EXPECT_EQ(run(tool.path, {"-destroy"}).exitCode, 'e');
        EXPECT_NE(named(model(), tool.deviceName), nullptr);

        // Faults and calls are cleared, so the clean destroy is judged on its own calls alone.
        change([](Model& m) { m.audioFaults.clear(); });
        clearCalls();
        const Result r = run(tool.path, {"-destroy"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exitCode, 0);
        const Model m = model();
        EXPECT_EQ(named(m, tool.deviceName), nullptr);
        EXPECT_EQ(m.defaultOutputDevice, kSpeakers);  // chosen by the audio system, not by the tool
        EXPECT_FALSE(called(m, "set 1 'dOut'"));
        EXPECT_TRUE(called(m, "get 2 'dagg'"));
        // The id is gone too, not only the name, so the device was removed rather than renamed.
        EXPECT_EQ(m.findAudioDevice(id), nullptr);

        clearCalls();
        // With nothing to destroy, the tool exits with the not-found status and never reaches
        // 'dagg'.
        EXPECT_EQ(run(tool.path, {"-destroy"}).exitCode, 118);  // '!dev': nothing to destroy
        EXPECT_FALSE(called(model(), "get 2 'dagg'"));
        EXPECT_FALSE(called(model(), "size 2 'dagg'"));

        // A name that cannot be read before the device's own ends the search, and nothing is destroyed.
        ASSERT_EQ(run(tool.path, {"-create"}).exitCode, 0);
        // Status -7 on device 50's name, so the search fails before reaching the tool's device and
        // exits 249.
        fail("get", "lnam", -7, 50);
        clearCalls();
        EXPECT_EQ(run(tool.path, {"-destroy"}).exitCode, 249);
        EXPECT_NE(named(model(), tool.deviceName), nullptr);
        EXPECT_FALSE(called(model(), "size 2 'dagg'"));
    }
}

TEST_F(DeviceTools, ABrokenMachineFileIsReportedOnceAndLeftAsItIs) {
    // A valid JSON file whose audioDevices field is a number instead of an array.
    const std::string broken = R"({"audioDevices": 5})";
    for (const char* tool : {kMultiOutputTool, kAggregateTools[0].path, kAggregateTools[1].path}) {
        {
            FILE* f = std::fopen(path_.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(broken.c_str(), f);
            std::fclose(f);
        }
        const Result r = run(tool, {"-create"});
        // The exact string, which the tool must print exactly once on standard error.
        EXPECT_EQ(r.err,
                  "audio hardware: simulated platform file " + path_ + ": field $.audioDevices must be an array\n");
        // The multi-output tool goes on with an unusable machine and reports no default output.
        // The aggregate tools exit with the low byte of their status.
        if (tool == kMultiOutputTool) {
            EXPECT_EQ(r.out, "❌ No default output\n");
            EXPECT_EQ(r.exitCode, 0);
        } else {
            EXPECT_EQ(r.exitCode, 't');  // 'what'
        }
        // The file must be left byte for byte as written: a tool that could not read it must not
        // save over it. The 64-byte buffer holds the whole 19-character content.
        FILE* f = std::fopen(path_.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[64] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        EXPECT_EQ(std::string(buf, n), broken) << tool;
    }
}

// ---- The loop-back device's names --------------------------------------------------------------------------

// The simulated machine's loop-back devices carry what the plug-in publishes, read through the audio server
// stand-in, and the multi-output tool builds its device from the published identifier.
TEST_F(DeviceTools, TheSimulatedLoopbackDevicesCarryThePlugInsNamesAndIdentifiers) {
    // Runs the audio server with the plug-in bundle and parses one tab-separated line per device
    // it publishes.
    const Result published = run(STRAVIK_AUDIO_SERVER, {STRAVIK_AUDIO_BUNDLE});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    struct Published {
        std::string name, uid;
        bool hidden;
    };
    std::vector<Published> devices;
    std::istringstream lines(published.out);
    for (std::string line; std::getline(lines, line);) {  // id, name, uid, hidden or visible, tab-separated
        std::istringstream fields(line);
        std::string id, name, uid, visibility;
        // Each line needs all four fields; the last field runs to the end of the line.
        ASSERT_TRUE(std::getline(fields, id, '\t') && std::getline(fields, name, '\t') &&
                    std::getline(fields, uid, '\t') && std::getline(fields, visibility))
            << line;
        devices.push_back({name, uid, visibility == "hidden"});
    }
    // Exactly two devices are published: the visible StravikAudio first, then its hidden twin.
    ASSERT_EQ(devices.size(), 2u) << published.out;
    EXPECT_EQ(devices[0].name, "StravikAudio");
    EXPECT_EQ(devices[0].uid, "StravikAudio2ch_UID");
    EXPECT_FALSE(devices[0].hidden);
    EXPECT_EQ(devices[1].name, "StravikAudio 2ch 2");
    EXPECT_EQ(devices[1].uid, "StravikAudio2ch_2_UID");
    EXPECT_TRUE(devices[1].hidden);

    // The default simulated machine must carry each published device under the same name, uid and
    // visibility.
    const Model m = ovra::sim::defaultModel();
    for (const auto& d : devices) {
        const AudioDevice* simulated = m.findAudioDeviceByName(d.name);
        ASSERT_NE(simulated, nullptr) << d.name;
        EXPECT_EQ(simulated->uid, d.uid);
        EXPECT_EQ(simulated->hidden, d.hidden) << d.name;
    }

    ASSERT_EQ(run(kMultiOutputTool, {"-create"}).out, kCreatedAndSwitched);
    const Model after = model();
    const AudioDevice* multi = named(after, "MultiOutputStravik");
    ASSERT_NE(multi, nullptr);
    ASSERT_EQ(multi->subdevices.size(), 2u);
    // The second member of the created device is the published uid of the visible device, not the
    // hidden twin's.
    EXPECT_EQ(multi->subdevices[1], devices[0].uid);
}

}  // namespace
