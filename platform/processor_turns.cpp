/*
 * Keeps a per-thread pointer to the thread's turns, which a scope object clears while the thread
 * waits and puts back afterwards.
 */
#include "platform/processor_turns.hpp"

#include <unistd.h>

#include <cerrno>

namespace obrinth_platform {

namespace {
thread_local ProcessorTurns* t_turns = nullptr;
}

void set_processor_turns(ProcessorTurns* turns) { t_turns = turns; }

AwayFromProcessor::AwayFromProcessor() : turns_(t_turns) {
    // Nested waits give the turn up once.
    t_turns = nullptr;
    if (turns_) turns_->leave();
}

AwayFromProcessor::~AwayFromProcessor() {
    if (!turns_) return;
    // come_back() may block and change errno, which callers read when fsync fails.
    const int err = errno;
    turns_->come_back();
    t_turns = turns_;
    errno = err;
}

int sync_to_disk(int fd) {
    const AwayFromProcessor away;
    return ::fsync(fd);
}

}  // namespace obrinth_platform
