/*
 * Three failure policies for a pipeline: always restart, never restart, or restart once and then
 * stop. Each calls the pipeline's within-thread restart or stop and returns whether it restarted.
 */
#include "RetryHandler.h"

#include "Pipeline/Pipeline.h"

namespace ovra::qel {

bool cRetryHandlerAlways::handleFailure(cPipeline& pipeline) {
    pipeline.restartWithinThread();
    return true;
}

bool cRetryHandlerNever::handleFailure(cPipeline& pipeline) {
    pipeline.stopWithinThread();
    return false;
}

bool cRetryHandlerOnce::handleFailure(cPipeline& pipeline) {
    if (used_ == 0) {
        used_ = 1;
        pipeline.restartWithinThread();
        return true;
    }
    pipeline.stopWithinThread();
    return false;
}

}  // namespace ovra::qel
