// Built at configure time by a RUVO_THREAD_SAFETY tree: it must compile as
// it is and must fail with RUVO_PROBE_UNLOCKED, or the annotations check
// nothing (a macro that lost its attribute, a compiler without the analysis).
#include "util/mutex.hpp"

namespace {

class Counter {
public:
    void Add() RUVO_EXCLUDES(mu_) {
#ifndef RUVO_PROBE_UNLOCKED
        ruvo::util::MutexLock lock(mu_);
#endif
        ++value_;
    }

private:
    ruvo::util::Mutex mu_;
    int value_ RUVO_GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
    Counter c;
    c.Add();
    return 0;
}
