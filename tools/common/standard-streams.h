// The tools' first step: descriptors 0 to 2 made sure to be taken, so that
// no file a tool opens lands on one of them and receives another stream's
// text; and their last: standard output's text written out or the failure
// told.
#pragma once

namespace xt {

// Opens /dev/null on each of descriptors 0 to 2 that is closed, in the
// direction that makes every use fail as on a closed descriptor (standard
// input write-only, standard output and error read-only): a closed standard
// output still gives a write error. Call before anything else.
void OpenStandardStreams();

// The exit code after a tool's text on standard output (--help, --version,
// a summary): 0 once it is written out, else 1 with "program: write error:
// reason" on standard error.
int EndStandardOutput(const char* program);

}  // namespace xt
