#include "bindings/call_gate.h"

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

namespace korvex::binding {

namespace py = pybind11;

namespace {

struct Gate {
    std::thread::id owner;  // the thread running a call; none while the gate passes to a waiter
    std::size_t waiters = 0;
};

// The table's lock is only ever held for a few steps and never while taking the interpreter lock,
// so a thread holding the interpreter lock may always take it.
struct Gates {
    std::mutex lock;
    std::condition_variable released;
    std::unordered_map<const void*, Gate> gates;
    std::unordered_map<std::thread::id, const void*> waiting_for;
};

struct GateRoot {
    Gates* table;  // replaced in a forked child
};

GateRoot& root();
Gates* table() { return root().table; }

// A forked child has only the thread that forked. The lock is taken around the fork so that the
// table is whole; the child gets a fresh table with the calls of its one thread, since the others'
// calls will never end there and must not keep its Lidars closed.
void lock_before_fork() { table()->lock.lock(); }
void unlock_after_fork_in_parent() { table()->lock.unlock(); }
void renew_after_fork_in_child() {
    auto* fresh = new Gates;
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& [lidar, gate] : table()->gates) {
        if (gate.owner == self) fresh->gates[lidar] = Gate{self, 0};
    }
    // Forked while it waited for a gate (from a signal handler): the gate's owner is not in the
    // child, so the gate is free there, with this thread as its one waiter.
    const auto waits = table()->waiting_for.find(self);
    if (waits != table()->waiting_for.end()) {
        fresh->gates[waits->second] = Gate{std::thread::id(), 1};
        fresh->waiting_for[self] = waits->second;
    }
    root().table = fresh;  // the old table stays locked and is left behind
}

// Every module that binds Lidar (korvex, and the hit-details module of korvex_tools) must take the
// same gates, so the table lives in the binding library's data shared between modules. The module
// that makes it installs the fork handlers, once. Never destroyed: a thread may still leave a call
// while the interpreter exits. First reached from a call, with the interpreter lock held.
GateRoot* find_or_make_root() {
    static const std::string key = "korvex.lidar_call_gates";
    if (void* shared = py::get_shared_data(key)) return static_cast<GateRoot*>(shared);
    auto* made = new GateRoot{new Gates};
    py::set_shared_data(key, made);
    pthread_atfork(lock_before_fork, unlock_after_fork_in_parent, renew_after_fork_in_child);
    return made;
}

GateRoot& root() {
    static GateRoot* const shared = find_or_make_root();
    return *shared;
}

// Whether waiting for `lidar` would wait, through the threads that hold and wait for gates, for
// this thread.
bool wait_closes_a_cycle(const Gates& gates, const void* lidar, std::thread::id self) {
    for (std::size_t step = 0; step <= gates.waiting_for.size(); ++step) {
        const std::thread::id owner = gates.gates.at(lidar).owner;
        if (owner == self) return true;
        const auto waits = gates.waiting_for.find(owner);
        if (waits == gates.waiting_for.end()) return false;
        lidar = waits->second;
    }
    return false;
}

bool gate_is_free(const void* lidar) { return table()->gates.at(lidar).owner == std::thread::id(); }

// Stops waiting for the gate. A gate that was passed on to this waiter goes to the next one, or
// away when there is none.
void give_up_waiting(const void* lidar, std::thread::id self) {
    Gate& gate = table()->gates.at(lidar);
    --gate.waiters;
    table()->waiting_for.erase(self);
    if (gate.owner != std::thread::id()) return;
    if (gate.waiters == 0) {
        table()->gates.erase(lidar);
    } else {
        table()->released.notify_all();
    }
}

// One wait of at most `interval` for the gate, without the interpreter lock; true once taken.
// The table's lock is taken afresh each time: a fork (by a signal handler that ran between two
// waits) replaces the table.
bool take_gate_within(const void* lidar, std::thread::id self, std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> hold(table()->lock);
    Gates& gates = *table();
    const bool taken = gates.released.wait_for(hold, interval, [&] { return gate_is_free(lidar); });
    if (taken) {
        Gate& gate = gates.gates.at(lidar);
        gate.owner = self;
        --gate.waiters;
        gates.waiting_for.erase(self);
    }
    return taken;
}

// Waits without the interpreter lock, taking it back every tenth of a second so that a signal
// handler can run: Ctrl-C ends a wait for a long call on another thread. `hold` (the table's
// lock) is given up first.
void wait_for_gate(const void* lidar, std::thread::id self, std::unique_lock<std::mutex>& hold) {
    constexpr std::chrono::milliseconds signal_check_interval{100};
    hold.unlock();
    for (;;) {
        // The interpreter lock is given up and taken back by hand, not by a guard object: at the
        // interpreter's exit, taking it back ends a daemon thread by unwinding its stack, which
        // a guard's destructor (noexcept) would turn into std::terminate. The table's lock is
        // never held while the interpreter lock is taken back.
        PyThreadState* const saved = PyEval_SaveThread();
        bool taken = false;
        try {
            taken = take_gate_within(lidar, self, signal_check_interval);
        } catch (...) {
            PyEval_RestoreThread(saved);
            throw;
        }
        PyEval_RestoreThread(saved);
        if (taken) return;
        if (PyErr_CheckSignals() != 0) {
            const std::lock_guard<std::mutex> again(table()->lock);
            give_up_waiting(lidar, self);
            throw py::error_already_set();
        }
    }
}

}  // namespace

LidarCall::LidarCall(const void* lidar) : lidar_(lidar) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(table()->lock);
    const auto [entry, added] = table()->gates.try_emplace(lidar, Gate{self, 0});
    if (added) return;
    if (entry->second.owner == self) {
        throw std::runtime_error(
            "a call on this Lidar is already running on this thread: calls on one Lidar cannot "
            "nest (this one was made from code that the running call ran)");
    }
    if (wait_closes_a_cycle(*table(), lidar, self)) {
        throw std::runtime_error(
            "this Lidar is busy with a call on another thread that waits for a Lidar whose call "
            "runs on this thread: waiting would deadlock");
    }
    ++entry->second.waiters;
    table()->waiting_for[self] = lidar;
    wait_for_gate(lidar, self, hold);
}

LidarCall::~LidarCall() {
    const std::lock_guard<std::mutex> hold(table()->lock);
    const auto entry = table()->gates.find(lidar_);
    if (entry == table()->gates.end()) return;
    if (entry->second.waiters == 0) {
        table()->gates.erase(entry);
    } else {
        entry->second.owner = std::thread::id();
        table()->released.notify_all();
    }
}

}  // namespace korvex::binding
