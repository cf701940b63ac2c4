// Room on the calling thread's stack, and running a step on a thread whose stack is known.
//
// Compiling and searching patterns recurse, by up to some hundreds of kilobytes for the largest
// patterns allowed. Threads that Python code starts may have small stacks (threading.stack_size
// accepts 32 KiB), so code that may recurse that deep checks the room first.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace korvex {

// Bytes between the current stack position and the end of this thread's stack; 0 when unknown.
std::size_t stack_room();

// Runs `step` on a new thread with a stack of `stack_bytes`, waits for it, and rethrows what it
// threw. Throws std::system_error when the thread cannot be started.
void run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& step);

// Runs `step` here when this thread has `needed` bytes of stack to spare, else on a thread of its
// own with a stack of `own_stack_bytes`.
template <class Step>
void run_with_stack_room(std::size_t needed, std::size_t own_stack_bytes, Step&& step) {
    if (stack_room() >= needed) {
        step();
    } else {
        run_on_own_stack(own_stack_bytes, step);
    }
}

}  // namespace korvex
