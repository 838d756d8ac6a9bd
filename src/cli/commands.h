// Declarations of the application and its five commands, each bound to its
// action. The order of the command list is the order of the help screen.
#ifndef SHIFTPOST_CLI_COMMANDS_H_
#define SHIFTPOST_CLI_COMMANDS_H_

#include "cli/flags.h"

namespace shiftpost::cli {

App NewApp();

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_COMMANDS_H_
