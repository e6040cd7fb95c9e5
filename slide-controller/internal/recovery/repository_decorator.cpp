/*
 * Wraps a PPTRepository so each operation calls the wrapped one inside a try block. recovered
 * turns any exception into a logged error line and a returned error. Where an operation also
 * returns a value, that value is false or an empty view.
 */
#include "internal/recovery/repository_decorator.h"

#include "internal/recovery/recovery.h"

namespace kesh::recovery {

RepositoryDecorator::RepositoryDecorator(std::shared_ptr<repository::PPTRepository> base, log::Logger logger,
                                         std::string name)
    : base_(std::move(base)), logger_(std::move(logger)), name_(std::move(name)) {}

// Must run inside a catch block, because CurrentExceptionText rethrows; with the default name and
// a throw of "x" from OpenSlideShow, it logs "repository panic in
// PowerPointRepository.OpenSlideShow: x" with the operation and the stack as fields.
errors::Error RepositoryDecorator::recovered(const char* operation) const {
    const std::string what = CurrentExceptionText();
    const std::string stack = StackTrace();
    logger_.Error(errors::New("repository panic in " + name_ + "." + operation + ": " + what),
                  "repository operation panic recovered", {"operation", operation, "stack", stack});
    return errors::New(std::string(operation) + " failed due to panic: " + what);
}

std::pair<bool, errors::Error> RepositoryDecorator::IsPptInstalled() {
    try {
        return base_->IsPptInstalled();
    } catch (...) {
        // The flag is false with the error, so the result reads as not installed.
        return {false, recovered("IsPptInstalled")};
    }
}

errors::Error RepositoryDecorator::OpenSlideShow() {
    try {
        return base_->OpenSlideShow();
    } catch (...) {
        return recovered("OpenSlideShow");
    }
}

errors::Error RepositoryDecorator::CloseSlideShow() {
    try {
        return base_->CloseSlideShow();
    } catch (...) {
        return recovered("CloseSlideShow");
    }
}

repository::ViewResult RepositoryDecorator::GoToNextSlideWithMetadata() {
    try {
        return base_->GoToNextSlideWithMetadata();
    } catch (...) {
        // An empty view, which means nothing together with the error.
        return {{}, recovered("GoToNextSlideWithMetadata")};
    }
}

repository::ViewResult RepositoryDecorator::GoToPreviousSlideWithMetadata() {
    try {
        return base_->GoToPreviousSlideWithMetadata();
    } catch (...) {
        return {{}, recovered("GoToPreviousSlideWithMetadata")};
    }
}

repository::ViewResult RepositoryDecorator::GetMetadata() {
    try {
        return base_->GetMetadata();
    } catch (...) {
        return {{}, recovered("GetMetadata")};
    }
}

}  // namespace kesh::recovery
