/*
 * Passes the program's arguments to the command-line application's Main and returns its result as
 * the exit status.
 */
#include "cli/application.h"

int main(int argc, char** argv) { return shiftpost::cli::Main(argc, argv); }
