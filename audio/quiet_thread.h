// Threads of the audio output take no signals: a signal is for the program's
// own threads, which may act on it (end the run, restore the terminal) at
// once. A thread started here, and every thread it starts in turn (the sound
// library's), runs with all signals blocked.
// (Windows has no signals to block: there it is a plain thread.)
#pragma once

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <thread>
#include <utility>

namespace viradaz {

template <class Function>
std::thread startQuietThread(Function&& function) {
#if defined(_WIN32)
    return std::thread(std::forward<Function>(function));
#else
    struct MaskGuard {
        sigset_t previous;
        MaskGuard() {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &previous);
        }
        ~MaskGuard() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    } guard;
    return std::thread(std::forward<Function>(function));
#endif
}

#if !defined(_WIN32)
// Runs the calling thread, and every thread it starts from then on, at a
// raised priority where the system allows it: the best a normal thread can
// have, without real-time scheduling. Failure is fine.
inline void raiseThisThread() {
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    for (int nice = -10; nice < 0; nice += 5) {
        if (setpriority(PRIO_PROCESS, tid, nice) == 0) return;
    }
}
#endif

}  // namespace viradaz
