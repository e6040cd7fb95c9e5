// A few facts about the host, gathered once, written as one line of JSON.
#pragma once

#include <string>
#include <vector>

namespace ovra::qel {

// A plain value holder: the constructor fills every field from the running system, each setter
// overwrites one field, and getHardwareSpecs writes the fields as they stand.
class cSystemDescription {
public:
    cSystemDescription();
    virtual ~cSystemDescription() = default;

    // The graphics processors' names, read anew.
    std::vector<std::string> listAvailableGpus() const;

    // Getters return copies by value, so callers cannot change the stored fields through them.
    std::vector<std::string> getAvailableGPUs() const { return availableGpus_; }
    std::string getProcessorName() const { return processorName_; }
    std::string getProcessorArchitecture() const { return processorArchitecture_; }
    int getNumberOfLogicalCores() const { return numberOfLogicalCores_; }
    bool getIsNvidiaAvailable() const { return nvidiaAvailable_; }
    std::string getOperatingSystem() const { return operatingSystem_; }

    void setAvailableGPUs(const std::vector<std::string>& gpus) { availableGpus_ = gpus; }
    void setProcessorName(const std::string& name) { processorName_ = name; }
    void setProcessorArchitecture(const std::string& architecture) { processorArchitecture_ = architecture; }
    // There is no range check here: a negative count is stored and written to the JSON as it is.
    void setNumberOfLogicalCores(int cores) { numberOfLogicalCores_ = cores; }
    void setIsNvidiaAvailable(bool available) { nvidiaAvailable_ = available; }
    void setOperatingSystem(const std::string& os) { operatingSystem_ = os; }

    // {"availableGPUs":[...],"numberOfLogicalCores":N,"nvidiaAvailable":B,"operatingSystem":"...",
    //  "processorArchitecture":"...","processorName":"..."}
    std::string getHardwareSpecs() const;

private:
    // Driver names in card order, as filled by the constructor's call to listAvailableGpus.
    std::vector<std::string> availableGpus_;
    std::string processorName_;
    std::string processorArchitecture_;
    int numberOfLogicalCores_ = 0;
    // Only setIsNvidiaAvailable makes this true; the constructor always leaves it false.
    bool nvidiaAvailable_ = false;
    std::string operatingSystem_;
};

}  // namespace ovra::qel
