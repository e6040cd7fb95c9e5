// The repository as the actions see it: every operation of the wrapped repository, with any exception escaping it
// turned into an error (and an error line) instead of ending the process.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/log/log.h"
#include "internal/repository/repository.h"

namespace kesh::recovery {

class RepositoryDecorator final : public repository::PPTRepository {
public:
    RepositoryDecorator(std::shared_ptr<repository::PPTRepository> base, log::Logger logger,
                        std::string name = "PowerPointRepository");

    std::pair<bool, errors::Error> IsPptInstalled() override;
    errors::Error OpenSlideShow() override;
    errors::Error CloseSlideShow() override;
    repository::ViewResult GoToNextSlideWithMetadata() override;
    repository::ViewResult GoToPreviousSlideWithMetadata() override;
    repository::ViewResult GetMetadata() override;

private:
    // Logs the exception being handled and returns "<operation> failed due to panic: <what>".
    errors::Error recovered(const char* operation) const;

    std::shared_ptr<repository::PPTRepository> base_;
    log::Logger logger_;
    std::string name_;
};

}  // namespace kesh::recovery
