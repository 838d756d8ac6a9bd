/*
 * Builds the application: four global flags and six commands, each with its own flags and an
 * action. The log actions first apply --log-row-size, then debug mode, then read their options
 * through Context and hand them to a logship function. The check action skips debug mode, runs the
 * diagnostics and records its own exit status.
 */
#include "cli/commands.h"

#include "cli/check.h"
#include "cli/debug_mode.h"
#include "common/run_record.h"
#include "common/version.h"
#include "logship/log_file.h"
#include "logship/push_file.h"
#include "logship/push_kob.h"
#include "logship/stdin_log.h"

namespace shiftpost::cli {

namespace {

// A string flag with no default, so Context::String gives "" when it is not given.
Flag Opt(const char* name, const char* usage, bool required = false) {
  return Flag{name, FlagKind::kString, usage, "", required};
}

// setLogRowSize runs before setDebugMode so the row size printed in the debug banner is the one
// given on the command line.
Error logFile(const Context& c) {
  setLogRowSize(c);
  setDebugMode(c);
  // "execution" is not a command flag; Context::Lookup falls back to the global flag of that name.
  return logship::ReadLogFile(c.String("filepath"), c.String("stage"), c.String("status"), c.String("uuid"),
                              c.String("step"), c.String("cost_time"), c.String("execution"));
}

Error stdinLog(const Context& c) {
  setLogRowSize(c);
  setDebugMode(c);
  return logship::StdinLog(c.String("stage"), c.String("status"), c.String("logname"), c.String("uuid"),
                           c.String("step"), c.String("cost_time"), c.String("execution"));
}

// The row size is not set here, so the debug banner shows whatever LogRowSize already holds.
Error pushFile(const Context& c) {
  setDebugMode(c);
  return logship::PushFile(c.String("filepath"), c.String("stage"), c.String("uuid"), c.String("step"),
                           c.String("cost_time"), c.String("execution"));
}

Error pushDir(const Context& c) {
  setDebugMode(c);
  // The ';'-separated list is passed on as one string.
  return logship::PushDirs(c.String("dirpath"), c.String("uuid"));
}

Error pushFilesKob(const Context& c) {
  setDebugMode(c);
  return logship::PushFilesKob(c.String("filepath"), c.String("uuid"));
}

// Its own exit status: 0 when every item is ok, 1 otherwise. Debug mode is
// not switched on: the debug-log folder is one of the things checked.
Error check(const Context& c) {
  // --debug-log-path comes from the global flags through Lookup's fallback. The empty Error
  // returned lets ExitStatus use the status recorded here.
  bool all_ok = RunCheck(CheckOptions{c.String("debug-log-path"), c.Bool("json")}, stdout);
  SetCommandExitStatus(all_ok ? 0 : 1);
  return Error();
}

}  // namespace

App NewApp() {
  App app;
  app.name = "shiftpost";
  app.version = kVersion;
  app.usage = "A simple CLI migration app to push log, file, and directory";
  app.flags = {
      Flag{"execution", FlagKind::kString, "Execution mode", "", false},
      Flag{"debug", FlagKind::kBool, "Enable debug mode", "false", false},
      Flag{"debug-log-path", FlagKind::kString, "Enable debug log path", "/var/log/upgrade-lumo", false},
      Flag{"log-row-size", FlagKind::kInt, "Batch push log row sizes", "100", false},
  };
  // The order of this list is the order of the help screen.
  app.commands = {
      {"log-file",
       "Push the contents of a log file\nleapp upgrade | ./shiftpost log-file --filepath=/path/leapp-upgrade.log "
       "--stage=upgrade --status=begin --uuid=uuid",
       {Opt("filepath", "Log file path", true), Opt("stage", "Stage name", true), Opt("status", "Stage status", true),
        Opt("uuid", "Task uuid", true), Opt("step", "Task step"), Opt("cost_time", "Cost time")},
       logFile},
      {"pipe-stdin",
       "Push a pipeline input for logs\nleapp preupgrade | ./shiftpost pipe-stdin --stage=upgrade --status=begin "
       "--uuid=uuid --logname=name_str",
       {Opt("stage", "Stage name", true), Opt("status", "Stage status", true), Opt("uuid", "Task uuid", true),
        Opt("logname", "Log name"), Opt("step", "Task step"), Opt("cost_time", "Cost time")},
       stdinLog},
      {"push-file",
       "Push the content of a file\n./shiftpost push-file --filepath=/var/log/leapp/summary.json --stage=precheck "
       "--uuid=uuid",
       {Opt("filepath", "Path to the file", true), Opt("stage", "Stage name", true), Opt("uuid", "Task uuid", true),
        Opt("step", "Task step"), Opt("cost_time", "Cost time")},
       pushFile},
      {"push-dir",
       "Push multiple dirs and zip them.\n./shiftpost push-dir --dirpath='/var/log/leapp;/var/log/leapp2' "
       "--uuid=uuid",
       {Opt("dirpath", "Support files and dirs, ';' as delimiter", true), Opt("uuid", "Task uuid", true)},
       pushDir},
      {"push-file-kob",
       "Push files to KOB.\n./shiftpost push-file-kob --filepath='/var/log/file.log;/var/log/file2.log' "
       "--uuid=uuid",
       {Opt("filepath", "Support multiple files , ';' as delimiter", true), Opt("uuid", "Task uuid", true)},
       pushFilesKob},
      {"check",
       "Check settings, store, agent and host before a step\n./shiftpost check [--json]",
       {Flag{"json", FlagKind::kBool, "Print one JSON object", "false", false}},
       check},
  };
  return app;
}

}  // namespace shiftpost::cli
