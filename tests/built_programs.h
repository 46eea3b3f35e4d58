// Where the build put transcript-report, which every transcript a test sees goes through. A test
// program names what it runs in tests/CMakeLists.txt (RUNS), which builds it first and gives its path.
#ifndef BUILT_PROGRAMS_H
#define BUILT_PROGRAMS_H

#include <string>

namespace child {

inline std::string report_path()
{
    return TRANSCRIPT_REPORT_PATH;
}

}  // namespace child

#endif
