// Threads of the audio output take no signals: a signal is for the program's
// own threads, which may act on it (end the run, restore the terminal) at
// once. A thread started here, and every thread it starts in turn (the sound
// library's), runs with all signals blocked.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace viradaz {

template <class Function>
std::thread startQuietThread(Function&& function) {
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
}

}  // namespace viradaz
