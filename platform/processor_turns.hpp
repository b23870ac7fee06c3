// Turns at the processor for pools that run more threads than they let compute at once: a thread
// about to wait (for the disk, or for work it handed to another library's threads) gives its turn
// to another thread meanwhile.
#pragma once

namespace obrinth_platform {

class ProcessorTurns {
public:
    // The calling thread stops computing (another may start) ...
    virtual void leave() = 0;
    // ... and waits for a turn to go on.
    virtual void come_back() = 0;

protected:
    ~ProcessorTurns() = default;
};

// The turns of the calling thread; nullptr (the default): none to give up.
void set_processor_turns(ProcessorTurns* turns);

// While it lives, the calling thread has given up its turn (if it has turns at all).
class AwayFromProcessor {
public:
    AwayFromProcessor();
    ~AwayFromProcessor();
    AwayFromProcessor(const AwayFromProcessor&) = delete;
    AwayFromProcessor& operator=(const AwayFromProcessor&) = delete;

private:
    ProcessorTurns* turns_;
};

// fsync(fd) away from the processor; returns what fsync returns, with errno set by it.
int sync_to_disk(int fd);

}  // namespace obrinth_platform
