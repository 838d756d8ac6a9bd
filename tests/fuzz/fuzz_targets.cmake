# name:library pairs; a target whose source does not exist yet is skipped.
set(SHIFTPOST_FUZZ_TARGETS
  cli_parser:shiftpost_cli
)
