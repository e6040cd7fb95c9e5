// What a pipeline does after its error routing has mapped an error: ask its owner for a restart, or stop. Policies
// run on the pipeline's control thread and act only through the pipeline's WithinThread operations.
#pragma once

namespace ovra::qel {

class cPipeline;

class cRetryHandler {
public:
    virtual ~cRetryHandler() = default;
    // True when a restart was requested.
    virtual bool handleFailure(cPipeline& pipeline) = 0;
};

class cRetryHandlerAlways : public cRetryHandler {
public:
    bool handleFailure(cPipeline& pipeline) override;
};

class cRetryHandlerNever : public cRetryHandler {
public:
    bool handleFailure(cPipeline& pipeline) override;
};

// Restarts on the first failure only; the flag survives restarts of the same pipeline (one pipeline per policy).
class cRetryHandlerOnce : public cRetryHandler {
public:
    bool handleFailure(cPipeline& pipeline) override;

private:
    int used_ = 0;
};

}  // namespace ovra::qel
