// Tests' handle on the osascript stand-in: a private state file and call log in a fresh folder, named in this
// process's environment so that every osascript started from here (directly or through StravikKesh) uses them.
// Construct it before starting threads (it sets environment variables).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesh::testing {

class PresentationSim {
public:
    PresentationSim() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kesh-sim-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        setenv("STRAVIK_SIM_PRESENTATION", statePath().c_str(), 1);
        setenv("STRAVIK_SIM_OSASCRIPT_LOG", logPath().c_str(), 1);
    }
    ~PresentationSim() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PresentationSim(const PresentationSim&) = delete;
    PresentationSim& operator=(const PresentationSim&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string statePath() const { return (dir_ / "presentation.json").string(); }
    std::string logPath() const { return (dir_ / "calls.jsonl").string(); }

    void SetState(const nlohmann::json& state) const { std::ofstream(statePath(), std::ios::trunc) << state.dump(); }
    nlohmann::json State() const {
        std::ifstream in(statePath());
        return in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json::object();
    }

    // Every line of the call log: {"event": "start"|"end"|"grandchild"|"rendezvous", "pid", "t" (monotonic ns), ...}.
    std::vector<nlohmann::json> Calls() const {
        std::vector<nlohmann::json> calls;
        std::ifstream in(logPath());
        for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line, nullptr, false));
        return calls;
    }
    // The "start" lines only: script name, arguments and script text of each call.
    std::vector<nlohmann::json> Starts() const {
        std::vector<nlohmann::json> starts;
        for (auto& c : Calls()) {
            if (c.value("event", "") == "start") starts.push_back(c);
        }
        return starts;
    }

    // A presentation file whose content gives the stand-in its number of slides.
    std::string MakeDeck(const std::string& relativePath, int slides) const {
        const std::filesystem::path p = dir_ / relativePath;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << slides << "\n";
        return p.string();
    }

private:
    std::filesystem::path dir_;
};

}  // namespace kesh::testing
