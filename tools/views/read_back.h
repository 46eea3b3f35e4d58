// A run read back from the JSON document that transcript-report --run or --pid wrote with --json:
// the account, the run and its output as the run gave them to the forms, so that every other form
// is made from it as the run itself would have made it.
#ifndef READ_BACK_H
#define READ_BACK_H

#include <istream>
#include <string>

#include "views.h"

namespace views {

struct RunReadBack {
    exercise::Account account;
    model::Run run;
    OutputSummary output;
    std::string head;
    Profile profile = Profile::any_program;
};

// Reads the document from `in` into `into`; gives why it is not such a document, or "".
std::string read_back(std::istream &in, RunReadBack &into);

}  // namespace views

#endif
