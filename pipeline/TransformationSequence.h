// async_transformation_sequence: an async_transformer that applies a list of transformers one
// after the other, in the order they were added. It does not own them.
#pragma once

#include <initializer_list>
#include <vector>

#include "pipeline/PipelineServices.h"

class async_transformation_sequence : public async_transformer {
public:
    async_transformation_sequence() = default;
    async_transformation_sequence(std::initializer_list<async_transformer*> transformers)
        : transformers_(transformers) {}

    void push_back(async_transformer* transformer) { transformers_.push_back(transformer); }

    void transform(asio_block_stream blocks) override {
        for (async_transformer* t : transformers_) t->transform(blocks);
    }
    void initialize_thread() override {
        for (async_transformer* t : transformers_) t->initialize_thread();
    }
    void shutdown_thread() override {
        for (async_transformer* t : transformers_) t->shutdown_thread();
    }

private:
    std::vector<async_transformer*> transformers_;
};
