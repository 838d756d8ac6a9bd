// The program's entry: signal watcher, application declaration, parsing and
// dispatch to the command actions. Main returns the process exit status.
#ifndef SHIFTPOST_CLI_APPLICATION_H_
#define SHIFTPOST_CLI_APPLICATION_H_

namespace shiftpost::cli {

int Main(int argc, char** argv);

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_APPLICATION_H_
