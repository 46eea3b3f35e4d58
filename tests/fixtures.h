// Small hand-made transcripts that more than one test reads.
#ifndef FIXTURES_H
#define FIXTURES_H

#include <string>

namespace fixtures {

inline const std::string greeting = "Hello, KESTIV World!!\n";
inline const std::string notice = "Thread launched\n";

// Two workers taking turns, worker 1 printing before and after its notice.
inline const std::string interleaved = greeting +  // line 1
                                       "0--0\n"    // 2
                                       "0--1\n"    // 3
                                       + notice +  // 4
                                       "1--0\n"    // 5
                                       "0--2\n"    // 6
                                       + notice +  // 7
                                       "1--1\n"    // 8
                                       "1--2\n"    // 9
                                       "1--3\n"    // 10
                                       "0--3\n";   // 11

}  // namespace fixtures

#endif
