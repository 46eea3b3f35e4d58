// How a run is read. Any program's run is shown in its own words: its threads by the kernel's names,
// its output as what it was, its waits as the kernel's stacks name them. Where the program is
// thread-exercise, by its name or as the user says, the exercise's reading is laid over that: the
// workers, their pins, the main thread's sleep, the verdict on the transcript, and the exercise's
// words ("stream lock" for a futex). What a program prints never decides it.
#ifndef PROFILE_H
#define PROFILE_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "run.h"
#include "transcript.h"

namespace exercise {

enum class Profile { any_program, exercise };

// Whether the command runs thread-exercise by its name: thread-exercise, or thread-exercise.exe
// under wine.
bool names_the_exercise(const std::vector<std::string> &command);
// "thread-exercise" for the exercise's, and nullptr for any program's.
const char *profile_name(Profile profile);
// The words for why a slice ended, the profile's where it has its own: "stream lock" for the
// exercise's futex, the lock of the stream all its threads print to.
const char *reason_words(model::Why why, Profile profile);

// A thread of the run with the name the views give it, main first and the others grouped by
// process, each process's in the order they started. Any program's threads go by the kernel's
// names for them and their ids, as several often share a name: "xz 1234". The exercise's go by their
// parts: "main", "worker 0" to "worker 4", and any further thread of its process by the order it
// started in; a thread of another process goes by the kernel's name and id. The workers are told
// by their pin where they can be (see workers_by_their_pin), and else by the rule that the n-th
// thread the program's process started is worker n-1.
struct NamedThread {
    std::string name;
    const model::ThreadFigures *figures;
    std::optional<std::size_t> worker;  // the worker it is taken for
};
std::vector<NamedThread> named_threads(const Account &account, const model::Run &run, Profile profile);
// Whether the exercise's workers are told by their pin: the threads of its process held to the
// pin's processor alone, in the order they started, where the main thread is not so held and they
// are as many as the launch notices.
bool workers_by_their_pin(const Account &account, const model::Run &run);

// Whether the thread may run on the workers' processor alone, as each worker pins itself.
bool held_to_the_pin(const model::ThreadFigures &figures);

// A worker's figures, where the kernel gave them, among the threads named.
const model::ThreadFigures *kernel_figures(const std::vector<NamedThread> &threads, std::size_t worker);

}  // namespace exercise

#endif
