// How a run is read. Any program's run is shown in its own words: its threads by the kernel's names,
// its output as what it was, its waits as the kernel's stacks name them. Where the program is
// thread-exercise, by its name or as the user says, the exercise's reading is laid over that: the
// workers, their pins, the main thread's sleep, the verdict on the transcript, and the exercise's
// words ("stream lock" for a futex). What a program prints never decides it.
#ifndef PROFILE_H
#define PROFILE_H

#include <string>
#include <vector>

#include "run.h"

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

}  // namespace exercise

#endif
