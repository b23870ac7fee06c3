// Numbered pieces of work done on several threads, with what must happen in order (printing,
// progress, totals) done on the calling thread in number order.
#pragma once

#include <cstddef>
#include <functional>

namespace dur_id_ave {

struct OrderedWork {
    // Runs work(worker, i) for every i in [0, count) on threads() threads (worker is 0 ..
    // threads() - 1, so each thread may keep objects of its own), handing out the numbers in
    // rising order; at most `window` pieces (at least `workers`) are started or finished but not
    // yet passed on. On the calling thread, before(i) is called once every piece below i is passed
    // on, and after(i) once piece i is done as well, so both run in number order.
    //
    // With one worker everything runs on the calling thread: before(i), work(0, i), after(i).
    //
    // The first piece (in number order) that throws stops the run: no further piece is started,
    // those already started are finished, and its exception is thrown from here without after(i)
    // for it or any later piece. An exception from before or after stops the run the same way.
    std::size_t count = 0;
    unsigned workers = 1;
    // 0: 16 per worker. Pieces differ a lot in size (a month with dozens of pictures beside
    // months of a few lines), and with a narrow window every thread soon waits for the slow one
    // to be passed on; what a finished piece holds until then is small.
    std::size_t window = 0;
    // Threads beyond `workers` that go on with other pieces while a piece waits (for the disk, or
    // for pictures computed on the image library's threads: see platform/processor_turns.hpp);
    // still at most `workers` pieces compute at a time. Not used with one worker.
    unsigned spare_threads = 0;
    std::function<void(unsigned worker, std::size_t index)> work;
    std::function<void(std::size_t index)> before;
    std::function<void(std::size_t index)> after;

    // A second stage for pieces whose last step needs what the pieces before them made (a page
    // count to number from). When `finish` is set: once work(i) is done, number(i) runs on the
    // calling thread in number order, then finish(worker, i) on the thread that ran work(i) (it
    // may keep what work(i) made for it, such as text laid out with that thread's fonts), before
    // that thread starts a new piece, and after(i) once finish(i) is done. before(i) is then
    // called once every piece below i is numbered (not passed on), so that work goes on while
    // earlier pieces finish.
    //
    // A failure of the pieces' first steps (before(i), work(i) or number(i)) lets the pieces
    // already numbered finish and be passed on before it is thrown, as one worker taking the
    // pieces in turn would have passed them; a failure of finish(i) or after(i) is thrown at
    // once (every piece below i is passed on by then).
    std::function<void(std::size_t index)> number;
    std::function<void(unsigned worker, std::size_t index)> finish;

    // Pieces made known as the run goes (read from a source one part at a time): when set, it is
    // called on the calling thread whenever the threads have fewer than threads() known pieces
    // left to start, and returns how many pieces are known now (`count` at first); no more than
    // before means there are no further pieces. Its failure is thrown once the pieces known
    // are passed on, as one worker asking for more only then would have thrown it.
    std::function<std::size_t()> more;

    // How many threads run the pieces: work() is called with worker 0 .. threads() - 1.
    unsigned threads() const { return workers <= 1 ? 1 : workers + spare_threads; }

    void run() const;
};

// The spare threads of a render pool of `workers`: half as many again, for the pieces that wait
// for the disk or for the image library's threads.
inline unsigned render_spare_threads(unsigned workers) { return workers / 2; }

}  // namespace dur_id_ave
