#include "runtime/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace korvex {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// The batch state is one word, so that joining a batch and closing it cannot cross: the high 32
// bits are the batch's generation, bit 31 says the batch is closed to new workers, and the low 31
// bits count the workers inside it.
constexpr uint64_t closed_bit = uint64_t{1} << 31;
constexpr uint64_t inside_mask = closed_bit - 1;

uint32_t generation_of(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

using Clock = std::chrono::steady_clock;

// A spinning worker that has run this much less than the time gone by has shared its CPU.
constexpr std::chrono::microseconds shared_cpu_gap{50};

// CPU time the calling thread has had.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Best effort: a thread that cannot be pinned (a CPU taken away meanwhile) runs unpinned.
void pin_calling_thread(int cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(only), &only);
}

// Moves thread `tid` of this process to `cpu` alone; false when the kernel refuses.
bool move_thread(pid_t tid, int cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    return sched_setaffinity(tid, sizeof(only), &only) == 0;
}

pid_t calling_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

// Threads and their synchronisation live apart from the pool, so that a forked child can abandon
// them whole: their threads do not exist there, and their locks may have been held at the fork.
struct WorkerPool::Crew {
    // What the other workers may know of one worker: which thread it is, the CPU it is pinned to
    // (-1 for none), and whether it is inside a batch's work and has been moved off that CPU.
    struct Member {
        pid_t tid = 0;
        int cpu = -1;
        std::mutex move_lock;  // orders a move with the member's own way in and out of the work
        // Changed under move_lock only; atomic, so that others may look without it.
        std::atomic<bool> working{false};
        bool moved = false;
    };

    pid_t owner = getpid();
    std::vector<std::thread> threads;
    std::unique_ptr<Member[]> members;  // one per worker, before any starts
    std::size_t member_count = 0;
    std::atomic<uint64_t> state{0};
    // The current batch's work: written before its generation is published, read by the workers
    // that joined it.
    const Work* work = nullptr;
    // Written by the calling thread only.
    uint32_t generation = 0;
    bool in_batch = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> sleepers{0};
    std::mutex sleep_lock;
    std::condition_variable wake_signal;

    void worker_loop(Member& me);
    bool run_work(Member& me);
    void go_home(Member& me);
    bool wait_for_batch(Member* me, uint32_t& seen);
    Member* lend_cpu_to_stalled(Member& me);
    void sleep_until_out(const Member& stalled, uint32_t seen);
    bool enter(uint32_t batch);
    void wait_until_empty(const std::function<void()>& while_waiting);
    void stop_and_join();
};

void WorkerPool::Crew::worker_loop(Member& me) {
    {
        const std::lock_guard<std::mutex> lock(me.move_lock);
        me.tid = calling_thread_id();
    }
    if (me.cpu >= 0) pin_calling_thread(me.cpu);
    // Generation 0 is the state before the first batch, which may begin before this thread runs.
    uint32_t seen = 0;
    while (wait_for_batch(&me, seen)) {
        if (!enter(seen)) continue;
        const bool was_moved = run_work(me);
        state.fetch_sub(1, std::memory_order_release);
        // Out of the batch first: pinned back, this thread may wait for its CPU.
        if (was_moved) go_home(me);
    }
}

bool WorkerPool::Crew::run_work(Member& me) {
    {
        const std::lock_guard<std::mutex> lock(me.move_lock);
        me.working.store(true, std::memory_order_relaxed);
    }
    (*work)();
    bool was_moved = false;
    {
        const std::lock_guard<std::mutex> lock(me.move_lock);
        me.working.store(false, std::memory_order_relaxed);
        was_moved = std::exchange(me.moved, false);
    }
    return was_moved;
}

// Back to a moved worker's own CPU for the next batch, once it is out of the work; wakes the
// worker that lent it a CPU, which sleeps until this one is out.
void WorkerPool::Crew::go_home(Member& me) {
    { const std::lock_guard<std::mutex> lock(sleep_lock); }
    wake_signal.notify_all();
    pin_calling_thread(me.cpu);
}

// A pinned worker that another process preempts in the middle of its block cannot be moved by
// the scheduler, and every other CPU is busy with workers spinning for the next batch: the batch
// then waits for the other process's time slice, milliseconds. So a pinned worker that has been
// out of the work for stall_after while another is still inside moves that one to its own CPU
// and sleeps, leaving the CPU to it. Returns the member moved, or none.
WorkerPool::Crew::Member* WorkerPool::Crew::lend_cpu_to_stalled(Member& me) {
    for (std::size_t i = 0; i < member_count; ++i) {
        Member& other = members[i];
        if (&other == &me || other.cpu < 0 || !other.working.load(std::memory_order_relaxed)) {
            continue;
        }
        const std::lock_guard<std::mutex> lock(other.move_lock);
        if (!other.working.load(std::memory_order_relaxed) || other.moved) continue;
        if (!move_thread(other.tid, me.cpu)) continue;
        other.moved = true;
        return &other;
    }
    return nullptr;
}

// Sleeps until `stalled` is out of the work, a batch after `seen` begins or the pool stops.
void WorkerPool::Crew::sleep_until_out(const Member& stalled, uint32_t seen) {
    std::unique_lock<std::mutex> lock(sleep_lock);
    sleepers.fetch_add(1);
    wake_signal.wait(lock, [&] {
        return stopping.load() || !stalled.working.load() || generation_of(state.load()) != seen;
    });
    sleepers.fetch_sub(1);
}

// Spins for a while, then sleeps, until a batch newer than `seen` begins (true, `seen` updated)
// or the pool stops (false). A pinned worker (`me`) lends its CPU to a stalled one meanwhile.
bool WorkerPool::Crew::wait_for_batch(Member* me, uint32_t& seen) {
    const auto begun = [this, &seen] {
        const uint32_t now = generation_of(state.load());
        if (now == seen) return false;
        seen = now;
        return true;
    };
    const Clock::time_point left = Clock::now();
    Clock::time_point deadline = left + spin_before_sleep;
    bool may_lend = me != nullptr && me->cpu >= 0;
    const std::chrono::nanoseconds ran_before =
        may_lend ? thread_cpu_time() : std::chrono::nanoseconds(0);
    for (unsigned spins = 1; !stopping.load(std::memory_order_relaxed); ++spins) {
        if (begun()) return true;
        cpu_relax();
        if (spins % 128 != 0) continue;
        // Something else wants this CPU (the caller, another process): let it run.
        sched_yield();
        const Clock::time_point now = Clock::now();
        if (may_lend && now - left >= stall_after) {
            may_lend = false;
            // A CPU that this thread has not had to itself meanwhile is no CPU to lend.
            const auto ran = thread_cpu_time() - ran_before;
            const bool had_cpu = now - left - ran < shared_cpu_gap;
            if (Member* stalled = had_cpu ? lend_cpu_to_stalled(*me) : nullptr) {
                sleep_until_out(*stalled, seen);
                if (begun()) return true;
                // Back-to-back batches find this worker awake again.
                deadline = Clock::now() + spin_before_sleep;
                continue;
            }
        }
        if (now >= deadline) break;
    }
    std::unique_lock<std::mutex> lock(sleep_lock);
    // The caller publishes a generation, then looks for sleepers; a worker counts itself, then
    // looks at the generation. Both sequentially consistent, so one of them sees the other.
    sleepers.fetch_add(1);
    bool woken = false;
    wake_signal.wait(lock, [&] { return stopping.load() || (woken = begun()); });
    sleepers.fetch_sub(1);
    return woken;
}

// Joins batch `batch` unless it has closed (its caller is done) or a later one has begun.
bool WorkerPool::Crew::enter(uint32_t batch) {
    uint64_t now = state.load(std::memory_order_acquire);
    for (;;) {
        if (generation_of(now) != batch || (now & closed_bit) != 0) return false;
        if (state.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) return true;
    }
}

void WorkerPool::Crew::wait_until_empty(const std::function<void()>& while_waiting) {
    // The last workers are usually within one block of rays of the end; only slow work makes the
    // wait long enough to sleep between looks.
    const Clock::time_point started = Clock::now();
    for (unsigned spins = 1; (state.load(std::memory_order_acquire) & inside_mask) != 0; ++spins) {
        cpu_relax();
        if (spins % 1024 != 0) continue;
        if (while_waiting) while_waiting();
        // A process forked during the batch (by a signal handler that the caller's work or
        // `while_waiting` ran) has none of the workers that were inside: their blocks will
        // never be cast here.
        if (owner != getpid()) {
            throw std::runtime_error(
                "the process forked during a scan: the rays of the scan's other threads were "
                "not cast in this process");
        }
        if (Clock::now() - started > std::chrono::microseconds(200)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

void WorkerPool::Crew::stop_and_join() {
    stopping.store(true);
    { const std::lock_guard<std::mutex> lock(sleep_lock); }
    wake_signal.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

std::vector<int> calling_thread_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    return cpus;
}

std::thread WorkerPool::start_thread(std::function<void()> loop) {
    std::thread worker(std::move(loop));
    // Set here rather than by the worker, so the name is there as soon as the pool exists.
    (void)pthread_setname_np(worker.native_handle(), worker_thread_name);
    return worker;
}

WorkerPool::WorkerPool(std::size_t thread_count, const ThreadStarter& starter)
    : thread_count_(thread_count == 0 ? 1 : thread_count),
      starter_(starter),
      crew_(start_crew(starter)) {}

WorkerPool::~WorkerPool() {
    if (crew_->owner != getpid()) {
        // Inherited through a fork: nothing of it may be touched here, so it is never freed.
        (void)crew_.release();
        return;
    }
    crew_->stop_and_join();
}

std::vector<int> WorkerPool::worker_cpus(std::size_t thread_count,
                                         const std::vector<int>& allowed) {
    if (thread_count < 2 || thread_count != allowed.size()) return {};
    return std::vector<int>(allowed.begin() + 1, allowed.end());
}

std::unique_ptr<WorkerPool::Crew> WorkerPool::start_crew(const ThreadStarter& starter) {
    auto crew = std::make_unique<Crew>();
    const std::size_t workers = thread_count_ - 1;
    const std::vector<int> cpus = worker_cpus(thread_count_, calling_thread_cpus());
    crew->threads.reserve(workers);
    crew->members = std::make_unique<Crew::Member[]>(workers);
    crew->member_count = workers;
    // Every member's CPU is set before any worker starts: a worker reads the others'.
    for (std::size_t i = 0; i < workers && i < cpus.size(); ++i) crew->members[i].cpu = cpus[i];
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            Crew* members = crew.get();
            Crew::Member& member = crew->members[i];
            crew->threads.push_back(starter([members, &member] { members->worker_loop(member); }));
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws: stop what was started here.
        crew->stop_and_join();
        throw;
    }
    return crew;
}

void WorkerPool::adopt_after_fork() {
    std::unique_ptr<Crew> fresh;
    try {
        fresh = start_crew(starter_);
    } catch (const std::system_error&) {
        // No threads to be had in this process: the calling thread casts alone.
        fresh = std::make_unique<Crew>();
    }
    // The inherited crew is abandoned, not destroyed (see ~WorkerPool), and only once a fresh one
    // exists: out of memory, the pool keeps it and the next batch tries again.
    (void)crew_.release();
    crew_ = std::move(fresh);
}

std::size_t WorkerPool::worker_count() const {
    return crew_->owner == getpid() ? crew_->threads.size() : 0;
}

void WorkerPool::run_shared(const Work& work, const std::function<void()>& while_waiting) {
    if (crew_->owner != getpid()) adopt_after_fork();
    Crew& crew = *crew_;
    // A batch begun from inside a batch's work on the calling thread (Python code run by the
    // interrupt check, say) is the calling thread's alone: the workers belong to the outer one.
    if (crew.threads.empty() || crew.in_batch) {
        work();
        return;
    }
    crew.in_batch = true;
    crew.work = &work;
    crew.state.store(uint64_t{++crew.generation} << 32);
    if (crew.sleepers.load() > 0) {
        // Taking the lock orders this wake-up after the sleepers' own check of the generation.
        { const std::lock_guard<std::mutex> lock(crew.sleep_lock); }
        crew.wake_signal.notify_all();
    }
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    crew.state.fetch_or(closed_bit, std::memory_order_acq_rel);
    try {
        crew.wait_until_empty(while_waiting);
    } catch (...) {
        crew.in_batch = false;
        if (failure) std::rethrow_exception(failure);
        throw;
    }
    crew.in_batch = false;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvex
