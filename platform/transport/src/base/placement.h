// Where the transport's threads run on a machine of few CPUs. A call between
// two processes hands work from thread to thread a dozen times; a hand-off to
// a thread on another CPU wakes that CPU (tens of microseconds on a virtual
// machine, more once it has idled), one on the same CPU is a context switch of
// a few. So where a process may run on fewer than `oneCpuBelow` CPUs, its
// transport threads (the loops and the workers), and a thread while it makes
// a call, run on one CPU, the last the process may use, which a peer process
// with the same CPUs picks too: on 2 CPUs a nested call takes half the time.
// That holds while that CPU is free enough: when the transport's threads
// wait to run there (for the threads of many client processes, say), they
// spread out again over the process's CPUs for a while.
#ifndef PELTO_TRANSPORT_PLACEMENT_H
#define PELTO_TRANSPORT_PLACEMENT_H

#include <sched.h>

#include <cstddef>

namespace pelto::transport {

class Placement {
public:
    // Below this many CPUs the transport keeps to one; 0 never does. The
    // largest any server or connection asked for holds.
    static void keepToOneCpuBelow(std::size_t cpus);

    // From a thread that serves a call: looks at how busy the machine is now
    // and then, as a call does.
    static void review();

    // A transport thread, from its start to its end: it runs where the
    // transport's threads run, under a name of at most 15 characters that
    // tells it apart in ps, top and /proc.
    class Thread {
    public:
        explicit Thread(const char* name);
        ~Thread();
        Thread(const Thread&) = delete;
        Thread& operator=(const Thread&) = delete;
    };

    // A thread making a call: while it waits, it runs where the transport's
    // threads run, and as it was afterwards. Looks at how busy the machine is
    // now and then.
    class Call {
    public:
        Call();
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        cpu_set_t saved_;
        bool moved_ = false;
    };
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_PLACEMENT_H
